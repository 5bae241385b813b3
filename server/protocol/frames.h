// Frames on the registration connection: a 4-byte big-endian length, then that many bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace otpd {

// The token holds a received body in 1024 bytes; nothing longer can be legitimate.
constexpr std::size_t kMaxFrameBody = 1024;

enum class FrameStatus { ok, closed, timed_out, too_large, empty, failed };

const char* frame_status_text(FrameStatus status);

// The whole frame must arrive within `timeout_ms` of the call, so a peer that trickles bytes
// cannot hold a connection longer than a silent one.
FrameStatus read_frame(int fd, int timeout_ms, std::vector<std::uint8_t>& body);

FrameStatus write_frame(int fd, int timeout_ms, const std::uint8_t* body, std::size_t size);

} // namespace otpd

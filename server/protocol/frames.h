// Frames on the registration connection: a 4-byte big-endian length, then that many bytes. The
// registration listener (transport/registration_listener.cpp) moves them on its event loop.
#pragma once

#include <cstddef>

namespace otpd {

// The token holds a received body in 1024 bytes; nothing longer can be legitimate.
constexpr std::size_t kMaxFrameBody = 1024;

enum class FrameStatus { ok, closed, timed_out, too_large, empty, failed };

const char* frame_status_text(FrameStatus status);

} // namespace otpd

// Frames on the registration connection: a 4-byte big-endian length, then that many bytes. The
// registration listener (transport/registration_listener.cpp) moves them on its event loop.
#pragma once

#include "protocol/names.h"

#include <cstddef>

namespace otpd {

// The token holds a received body in 1024 bytes; nothing longer can be legitimate.
constexpr std::size_t kMaxFrameBody = 1024;

enum class FrameStatus { ok, closed, timed_out, too_large, empty, failed };

// What the log says of each status.
template <> struct EnumNames<FrameStatus> {
    static constexpr Named<FrameStatus> names[] = {
        {FrameStatus::ok, "ok"},
        {FrameStatus::closed, "peer closed the connection"},
        {FrameStatus::timed_out, "peer timed out"},
        {FrameStatus::too_large, "frame longer than 1024 bytes"},
        {FrameStatus::empty, "empty frame"},
        {FrameStatus::failed, "socket error"},
    };
    static constexpr FrameStatus last = FrameStatus::failed;
};

} // namespace otpd

/*
 * Maps each FrameStatus to a fixed phrase; the strings are literals, so callers need not free
 * them, and a value outside the enum gives "?".
 */
#include "protocol/frames.h"

namespace otpd {

const char* frame_status_text(FrameStatus status) {
    switch (status) {
    case FrameStatus::ok:
        return "ok";
    case FrameStatus::closed:
        return "peer closed the connection";
    case FrameStatus::timed_out:
        return "peer timed out";
    case FrameStatus::too_large:
        return "frame longer than 1024 bytes";
    case FrameStatus::empty:
        return "empty frame";
    case FrameStatus::failed:
        return "socket error";
    }
    return "?";
}

} // namespace otpd

#include "protocol/frames.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace otpd {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline: ok, timed_out or failed.
FrameStatus wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        int left = remaining_ms(deadline);
        if (left == 0) {
            return FrameStatus::timed_out;
        }
        pollfd pfd{fd, events, 0};
        int rc = ::poll(&pfd, 1, left);
        if (rc > 0) {
            return FrameStatus::ok;
        }
        if (rc == 0) {
            return FrameStatus::timed_out;
        }
        if (errno != EINTR) {
            return FrameStatus::failed;
        }
    }
}

FrameStatus read_exact(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        FrameStatus ready = wait_for(fd, POLLIN, deadline);
        if (ready != FrameStatus::ok) {
            return ready;
        }
        ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n == 0) {
            return FrameStatus::closed;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return errno == ECONNRESET ? FrameStatus::closed : FrameStatus::failed;
        }
        got += static_cast<std::size_t>(n);
    }
    return FrameStatus::ok;
}

} // namespace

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

FrameStatus read_frame(int fd, int timeout_ms, std::vector<std::uint8_t>& body) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t header[4];
    FrameStatus status = read_exact(fd, header, sizeof header, deadline);
    if (status != FrameStatus::ok) {
        return status;
    }
    std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > kMaxFrameBody) {
        return FrameStatus::too_large;
    }
    if (size == 0) {
        return FrameStatus::empty;
    }
    body.assign(size, 0);
    return read_exact(fd, body.data(), size, deadline);
}

FrameStatus write_frame(int fd, int timeout_ms, const std::uint8_t* body, std::size_t size) {
    if (size > kMaxFrameBody) {
        return FrameStatus::too_large;
    }
    // Header and body in one send, as the token sends its own frames.
    std::uint8_t frame[4 + kMaxFrameBody];
    frame[0] = static_cast<std::uint8_t>(size >> 24);
    frame[1] = static_cast<std::uint8_t>(size >> 16);
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    frame[3] = static_cast<std::uint8_t>(size);
    for (std::size_t i = 0; i < size; ++i) {
        frame[4 + i] = body[i];
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t total = 4 + size;
    std::size_t sent = 0;
    while (sent < total) {
        FrameStatus ready = wait_for(fd, POLLOUT, deadline);
        if (ready != FrameStatus::ok) {
            return ready;
        }
        ssize_t n = ::send(fd, frame + sent, total - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return (errno == EPIPE || errno == ECONNRESET) ? FrameStatus::closed
                                                           : FrameStatus::failed;
        }
        sent += static_cast<std::size_t>(n);
    }
    return FrameStatus::ok;
}

} // namespace otpd

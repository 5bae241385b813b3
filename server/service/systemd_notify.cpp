/*
 * Takes the socket name and watchdog period from the environment once, then sends each state as a
 * single datagram to that name. The address is rebuilt from the stored name on every send, while
 * the descriptor is made by the first send that needs it, reused afterwards and closed by the
 * destructor. Failures come back as text in `error`, leaving the caller to decide what they mean.
 */
#include "service/systemd_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace otpd {

namespace {

std::optional<unsigned long long> number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

} // namespace

SystemdNotify SystemdNotify::from_environment() {
    SystemdNotify notify;
    if (const char* name = std::getenv("NOTIFY_SOCKET"); name != nullptr) {
        notify.socket_name_ = name;
    }
    // WATCHDOG_PID, when set, names the process the watchdog is for: not a child that
    // inherited the variable.
    auto usec = number(std::getenv("WATCHDOG_USEC"));
    auto pid = number(std::getenv("WATCHDOG_PID"));
    bool ours = !std::getenv("WATCHDOG_PID") ||
                (pid && *pid == static_cast<unsigned long long>(::getpid()));
    if (notify.active() && usec && *usec > 0 && ours) {
        // Half the period leaves room for a late ping: 30000000 gives one every 15 s.
        notify.watchdog_ = std::chrono::microseconds(*usec / 2);
    }
    return notify;
}

SystemdNotify::SystemdNotify(SystemdNotify&& other) noexcept
    : socket_name_(std::move(other.socket_name_)), watchdog_(other.watchdog_), fd_(other.fd_) {
    // Otherwise both destructors would close the same descriptor.
    other.fd_ = -1;
}

SystemdNotify::~SystemdNotify() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SystemdNotify::send(const std::string& state, std::string& error) {
    if (!active()) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = socket_name_[0] == '@';
    // Strictly shorter than sun_path, so a path keeps a terminating NUL from the zeroed address.
    if ((socket_name_[0] != '/' && !abstract) || socket_name_.size() >= sizeof address.sun_path) {
        error = "NOTIFY_SOCKET is neither a socket path nor an abstract name: " + socket_name_;
        return false;
    }
    std::memcpy(address.sun_path, socket_name_.data(), socket_name_.size());
    // "@ab" becomes NUL, 'a', 'b' and counts 3 bytes; "/ab" counts 4 with its NUL.
    if (abstract) {
        address.sun_path[0] = '\0';
    }
    // An abstract name is exactly its bytes, with no terminating NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               socket_name_.size() + (abstract ? 0 : 1));
    if (fd_ < 0) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = std::string("cannot make a socket to tell systemd: ") + std::strerror(errno);
            return false;
        }
    }
    // MSG_DONTWAIT makes a full receive queue an error here instead of blocking the caller.
    if (::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        error = "cannot tell systemd " + state + " through " + socket_name_ + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace otpd

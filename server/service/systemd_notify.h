// Telling systemd how the service is doing, when it runs as a Type=notify unit: READY=1 once
// both ports are open, WATCHDOG=1 at half the unit's WatchdogSec while the event loop turns,
// STOPPING=1 on the way out. The protocol is one datagram to the AF_UNIX socket named by
// $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'), so no libsystemd is
// needed. Without the variable every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace otpd {

class SystemdNotify {
  public:
    // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
    static SystemdNotify from_environment();
    ~SystemdNotify();
    SystemdNotify(SystemdNotify&& other) noexcept;
    SystemdNotify& operator=(SystemdNotify&&) = delete;
    SystemdNotify(const SystemdNotify&) = delete;
    SystemdNotify& operator=(const SystemdNotify&) = delete;

    bool active() const { return !socket_name_.empty(); }

    // How often to ping: half of $WATCHDOG_USEC, when the watchdog is on and meant for us.
    std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

    // Sends `state` ("READY=1", ...); false, with `error`, when the datagram cannot go. True
    // and nothing sent when not active.
    bool send(const std::string& state, std::string& error);

  private:
    SystemdNotify() = default;

    std::string socket_name_; // as in the variable
    std::optional<std::chrono::microseconds> watchdog_;
    int fd_ = -1;
};

} // namespace otpd

#include "audit.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace otpd {

namespace {

// Shared by all threads and changed without a lock, so audit_to_file belongs before the first
// concurrent audit call.
int audit_fd = STDERR_FILENO;

std::string utc_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts agree: 1700000012345 ms leaves
    // 345, written as ".345Z".
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime returned the length without the NUL, so the milliseconds overwrite that NUL and
    // continue the text.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

} // namespace

bool audit_to_file(const std::string& path, std::string& error) {
    // The mode applies only when the file is created; an existing log keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the audit log " + path + ": " + std::strerror(errno);
        return false;
    }
    // Closes an earlier log file but never stderr. The new file is already open by now, so a
    // failed open leaves the old log in use.
    if (audit_fd != STDERR_FILENO) {
        ::close(audit_fd);
    }
    audit_fd = fd;
    return true;
}

void audit(const AuditEvent& event) {
    nlohmann::json line = {{"time", utc_now()},
                           {"event", event.event},
                           {"user", event.user},
                           {"outcome", event.outcome}};
    if (!event.peer.empty()) {
        line["peer"] = event.peer;
    }
    if (event.drift) {
        line["drift"] = *event.drift;
    }
    if (event.failures) {
        line["failures"] = *event.failures;
    }
    if (event.locked_until && *event.locked_until > 0) {
        line["lockedUntil"] = *event.locked_until;
    }
    if (!event.detail.empty()) {
        line["detail"] = event.detail;
    }
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // O_APPEND and a single write keep each line whole among concurrent writers.
    ssize_t ignored = ::write(audit_fd, text.data(), text.size());
    static_cast<void>(ignored);
}

} // namespace otpd

#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace otpd {

namespace {

constexpr int kErrorPriority = 3;  // syslog's LOG_ERR
constexpr int kNoticePriority = 5; // syslog's LOG_NOTICE

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connects to the
// journal; the variable is inherited, so it counts only while stderr is still that stream
// (not when the service's output has been redirected, or for a child it was passed on to).
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

} // namespace

Output& Output::get() {
    static Output output;
    return output;
}

void Output::line(const std::string& text) {
    if (!json_) {
        std::printf("%s\n", text.c_str());
    }
}

void Output::field(const std::string& key, nlohmann::json value) {
    fields_[key] = std::move(value);
}

void Output::error(const std::string& message) {
    note(message, kErrorPriority);
    error_ = message;
}

void Output::refusal(const std::string& text) {
    line(text);
    error_ = text;
}

void Output::note(const std::string& message, int priority) {
    static const bool journal = stderr_is_journal();
    if (journal) {
        std::fprintf(stderr, "<%d>kestro-otpd: %s\n", priority, message.c_str());
    } else {
        std::fprintf(stderr, "kestro-otpd: %s\n", message.c_str());
    }
}

void Output::status(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

int Output::finish(int exit_code) {
    if (json_ && !finished_) {
        finished_ = true;
        nlohmann::json out = nlohmann::json::object();
        out["ok"] = exit_code == 0;
        for (auto& [key, value] : fields_.items()) {
            out[key] = value;
        }
        if (exit_code != 0 && !error_.empty()) {
            out["error"] = error_;
        }
        out["exitCode"] = exit_code;
        std::printf("%s\n",
                    out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    std::fflush(stdout);
    return exit_code;
}

bool Output::audit_to_file(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the audit log " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(audit_mutex_);
    if (audit_fd_ != STDERR_FILENO) {
        ::close(audit_fd_);
    }
    audit_fd_ = fd;
    audit_name_ = path;
    // A new file starts with a clean slate: what failed before was another file's.
    audit_failing_ = false;
    audit_refused_ = 0;
    return true;
}

namespace {

// What the operator is to do about a write that failed: room is the usual want.
std::string audit_fault(int error) {
    switch (error) {
    case ENOSPC:
        return "the disk is full";
    case EDQUOT:
        return "the disk quota is used up";
    case EFBIG:
        return "the file is as large as it may grow";
    default:
        return std::strerror(error);
    }
}

// Stderr may be a file too (2>>log); what a short write leaves can be taken back only there.
bool is_regular_file(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Room probed for, beyond the end of the log, once a write has failed: a few hundred lines.
constexpr off_t kAuditProbeRoom = 64 * 1024;

} // namespace

bool Output::audit(const std::string& lines) {
    std::lock_guard<std::mutex> lock(audit_mutex_);
    int error = 0;
    for (;;) {
        ssize_t n = ::write(audit_fd_, lines.data(), lines.size());
        if (n == static_cast<ssize_t>(lines.size())) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n >= 0) {
            // Cut short, most often by the disk filling up: what did go in is taken back, so
            // that the log never holds a torn line. O_APPEND leaves the offset just past it.
            off_t end = is_regular_file(audit_fd_) ? ::lseek(audit_fd_, 0, SEEK_CUR) : -1;
            if (end >= n && ::ftruncate(audit_fd_, end - n) != 0) {
                // Still torn: the next line starts on a line of its own all the same.
                static_cast<void>(::write(audit_fd_, "\n", 1));
            }
            error = ENOSPC;
        } else {
            error = errno;
        }
        break;
    }
    if (error == 0) {
        if (audit_failing_) {
            audit_failing_ = false;
            note("notice: the audit log " + audit_name_ + " is written again (" +
                     std::to_string(audit_refused_) + " requests refused while it could not be)",
                 kNoticePriority);
            audit_refused_ = 0;
        }
        return true;
    }
    ++audit_refused_;
    if (!audit_failing_ || audit_errno_ != error) {
        note("error: cannot write the audit log " + audit_name_ + ": " + audit_fault(error) +
                 "; verifies, resyncs, unlocks and registrations are refused until it can be "
                 "written",
             kErrorPriority);
    }
    audit_failing_ = true;
    audit_errno_ = error;
    return false;
}

bool Output::audit_writable() {
    std::lock_guard<std::mutex> lock(audit_mutex_);
    if (!audit_failing_) {
        return true;
    }
    struct stat st {};
    if (fstat(audit_fd_, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // Nothing to probe on a pipe, a socket or a terminal: the next write tells.
        return true;
    }
    // Reserving the room past the end (the file's size unchanged) is what a write would need
    // of the disk; the next lines then go into it.
    if (::fallocate(audit_fd_, FALLOC_FL_KEEP_SIZE, st.st_size, kAuditProbeRoom) == 0) {
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EINVAL) {
        return false;
    }
    struct statvfs fs {};
    return fstatvfs(audit_fd_, &fs) == 0 &&
           static_cast<off_t>(fs.f_bavail * fs.f_frsize) >= kAuditProbeRoom;
}

void say(const std::string& message) {
    Output::get().error(message);
}

} // namespace otpd

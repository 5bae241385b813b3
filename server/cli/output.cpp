#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

constexpr int kErrorPriority = 3; // syslog's LOG_ERR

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
    int old = audit_fd_.exchange(fd);
    if (old != STDERR_FILENO) {
        ::close(old);
    }
    return true;
}

void Output::audit(const std::string& lines) {
    // O_APPEND and a single write keep each line whole among concurrent writers.
    ssize_t ignored = ::write(audit_fd_.load(), lines.data(), lines.size());
    static_cast<void>(ignored);
}

void say(const std::string& message) {
    Output::get().error(message);
}

} // namespace otpd

#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace otpd {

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
    note(message);
    error_ = message;
}

void Output::refusal(const std::string& text) {
    line(text);
    error_ = text;
}

void Output::note(const std::string& message) {
    std::fprintf(stderr, "kestro-otpd: %s\n", message.c_str());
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

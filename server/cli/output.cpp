#include "cli/output.h"

#include <cstdio>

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
    std::fprintf(stderr, "kestro-otpd: %s\n", message.c_str());
    error_ = message;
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

void say(const std::string& message) {
    Output::get().error(message);
}

} // namespace otpd

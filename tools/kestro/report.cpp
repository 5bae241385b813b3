/*
 * Collects a command's results and prints them as text at once or as one JSON object at the end.
 * Fields are held until Succeed or Fail calls Print, so a command should finish with exactly one
 * of them.
 */
#include "report.h"

#include <cstdio>

namespace kestro::cli {

std::string Report::Dump(const Json& value) {
    // Without the replace handler, dump throws on bytes that are not UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Report::Field(const std::string& key, const std::string& text) {
    // Setting a key again replaces its value.
    fields_[key] = text;
}

void Report::Field(const std::string& key, long long number) {
    fields_[key] = number;
}

void Report::Number(const std::string& key, double number) {
    fields_[key] = number;
}

void Report::Flag(const std::string& key, bool value) {
    fields_[key] = value;
}

void Report::Value(const std::string& key, Json value) {
    fields_[key] = std::move(value);
}

void Report::Line(const std::string& text) {
    if (!json_)
        std::printf("%s\n", text.c_str());
}

void Report::Print(bool ok, const std::string& error, const std::string& hint) {
    if (!json_)
        return;
    Json out = Json::object();
    out["ok"] = ok;
    // Fields are copied after "ok" and before "error" and "hint", so a field named "ok" would
    // override the outcome.
    for (const auto& [key, value] : fields_.items())
        out[key] = value;
    if (!ok) {
        out["error"] = error;
        if (!hint.empty())
            out["hint"] = hint;
    }
    std::printf("%s\n", Dump(out).c_str());
}

int Report::Succeed() {
    Print(true, {}, {});
    return kExitOk;
}

int Report::Fail(int exitCode, const std::string& message, const std::string& hint) {
    std::fprintf(stderr, "kestro: %s\n", message.c_str());
    if (!hint.empty())
        std::fprintf(stderr, "  %s\n", hint.c_str());
    Print(false, message, hint);
    return exitCode;
}

} // namespace kestro::cli

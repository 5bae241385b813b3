#include "report.h"

#include <cstdio>

namespace kestro::cli {

std::string Report::Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void Report::Field(const std::string& key, const std::string& text) {
    fields_.emplace_back(key, Quote(text));
}

void Report::Field(const std::string& key, long long number) {
    fields_.emplace_back(key, std::to_string(number));
}

void Report::Flag(const std::string& key, bool value) {
    fields_.emplace_back(key, value ? "true" : "false");
}

void Report::Raw(const std::string& key, const std::string& json) {
    fields_.emplace_back(key, json);
}

void Report::Line(const std::string& text) {
    if (!json_)
        std::printf("%s\n", text.c_str());
}

void Report::Print(bool ok, const std::string& error, const std::string& hint) {
    if (!json_)
        return;
    std::string out = std::string("{\"ok\":") + (ok ? "true" : "false");
    for (const auto& [key, value] : fields_)
        out += "," + Quote(key) + ":" + value;
    if (!ok) {
        out += ",\"error\":" + Quote(error);
        if (!hint.empty())
            out += ",\"hint\":" + Quote(hint);
    }
    std::printf("%s}\n", out.c_str());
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

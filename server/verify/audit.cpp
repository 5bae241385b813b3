/*
 * Formats audit events as JSON lines and passes them to the sink in a single call, whether one
 * event or a batch. The text is put together by hand, and only strings that need escaping go
 * through the JSON library. Fields that are unset or empty are mostly left out, while event,
 * outcome, time and user are written for every event.
 */
#include "verify/audit.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace otpd {

namespace {

// Seconds and milliseconds come from one clock reading, so they belong together: 1706702400123 ms
// gives "2024-01-31T12:00:00" and then ".123Z".
std::string utc_now() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

// Printable ASCII other than the quote and the backslash stands in JSON as it is; anything
// else goes through the JSON library, which escapes it and replaces bytes that are not UTF-8.
void append_string(std::string& out, const std::string& value) {
    bool plain = true;
    for (char c : value) {
        // Bytes beyond ASCII are caught whether char is signed (negative, so below 0x20) or
        // unsigned (above 0x7e).
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    // With the default handler dump would throw on bytes that are not UTF-8. The quotes are part
    // of what it returns.
    out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The words of the vocabulary are plain lower-case ASCII: nothing in them needs escaping.
void append_word(std::string& out, const char* name, std::string_view word) {
    // A '{' at the end means this is the first field and takes no comma; later the text ends in a
    // quote or a digit. The opening brace must therefore be there already.
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":\"";
    out += word;
    out += '"';
}

void append_field(std::string& out, const char* name, const std::string& value) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":";
    append_string(out, value);
}

void append_field(std::string& out, const char* name, std::int64_t value) {
    out += out.back() == '{' ? "\"" : ",\"";
    out += name;
    out += "\":";
    out += std::to_string(value);
}

// One JSON object and its newline, the fields in the order of their names.
void append_line(std::string& out, const AuditEvent& event, const std::string& time) {
    // A new field belongs at its alphabetical place: the one-pass reader in audit_read.cpp turns
    // down names out of order and leaves the line to the slower library.
    out += '{';
    if (!event.client.empty()) {
        append_field(out, "client", event.client);
    }
    if (!event.detail.empty()) {
        append_field(out, "detail", event.detail);
    }
    // Presence is tested, not value, so a drift of 0 is written.
    if (event.drift) {
        append_field(out, "drift", *event.drift);
    }
    append_word(out, "event", name_of(event.event));
    if (event.failures) {
        append_field(out, "failures", static_cast<std::int64_t>(*event.failures));
    }
    // Zero or less is left out, as if no time were set.
    if (event.locked_until && *event.locked_until > 0) {
        append_field(out, "lockedUntil", *event.locked_until);
    }
    if (!event.nas.empty()) {
        append_field(out, "nas", event.nas);
    }
    append_word(out, "outcome", name_of(event.outcome));
    if (!event.peer.empty()) {
        append_field(out, "peer", event.peer);
    }
    if (!event.rhost.empty()) {
        append_field(out, "rhost", event.rhost);
    }
    if (!event.service.empty()) {
        append_field(out, "service", event.service);
    }
    append_field(out, "time", time);
    append_field(out, "user", event.user);
    out += "}\n";
}

} // namespace

bool audit(const AuditSink& sink, const AuditEvent& event) {
    std::string text;
    append_line(text, event, utc_now());
    return sink(text);
}

bool audit(const AuditSink& sink, const std::vector<AuditEvent>& events) {
    if (events.empty()) {
        return true;
    }
    const std::string time = utc_now();
    std::string text;
    // 128 bytes a line is only a starting size; longer lines make the string grow.
    text.reserve(events.size() * 128);
    for (const AuditEvent& event : events) {
        append_line(text, event, time);
    }
    return sink(text);
}

} // namespace otpd

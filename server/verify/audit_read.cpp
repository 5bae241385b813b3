#include "verify/audit_read.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace otpd {

namespace {

// "2024-01-31T12:00:00.123Z" as unix seconds; nothing for any other text.
std::optional<std::int64_t> line_time(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(timegm(&tm));
}

// A JSON string of printable ASCII other than the quote and the backslash, starting at `at`:
// its end past the closing quote, or npos for anything else.
std::size_t plain_string_end(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') {
        return std::string_view::npos;
    }
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            return i + 1;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// A JSON integer the library prints back the same (no leading zero, no "-0", within 64 bits):
// its end, or npos.
std::size_t plain_integer_end(std::string_view text, std::size_t at) {
    std::size_t i = at < text.size() && text[at] == '-' ? at + 1 : at;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    const std::size_t count = i - digits;
    if (count == 0 || count > 18 || (text[digits] == '0' && (count > 1 || digits > at))) {
        return std::string_view::npos;
    }
    return i;
}

// The lines this server writes are flat objects of plain strings and integers, their fields in
// the order of their names and nothing between them (verify/audit.cpp). Such a line is read
// here in one pass, its other fields copied as they stand, which is byte for byte what the JSON
// library would print of them, at a fraction of the cost at a busy server's rate. Any other
// line (an escape, a byte beyond ASCII, a nested value, fields out of order) is left to the
// library: false then.
bool plain_record(std::string_view line, std::optional<AuditRecord>& out) {
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
        return false;
    }
    AuditRecord record;
    std::string time;
    bool have_event = false;
    bool have_outcome = false;
    record.detail = "{";
    std::string_view previous;
    std::size_t at = 1;
    const std::size_t last = line.size() - 1;
    while (at < last) {
        const std::size_t name_end = plain_string_end(line, at);
        if (name_end == std::string_view::npos || name_end >= last || line[name_end] != ':') {
            return false;
        }
        const std::string_view name = line.substr(at + 1, name_end - at - 2);
        if (at > 1 && name <= previous) {
            return false;
        }
        previous = name;
        const std::size_t value_at = name_end + 1;
        const bool is_string = value_at < last && line[value_at] == '"';
        const std::size_t value_end =
            is_string ? plain_string_end(line, value_at) : plain_integer_end(line, value_at);
        if (value_end == std::string_view::npos || value_end > last ||
            (value_end < last && line[value_end] != ',') || value_end + 1 == last) {
            return false;
        }
        const std::string_view text = line.substr(value_at + 1, value_end - value_at - 2);
        if (is_string && name == "time") {
            time = text;
        } else if (is_string && name == "event") {
            record.event = text;
            have_event = true;
        } else if (is_string && name == "outcome") {
            record.outcome = text;
            have_outcome = true;
        } else if (is_string && name == "user") {
            record.user = text;
        } else if (is_string && name == "peer") {
            record.peer = text;
        } else {
            if (record.detail.size() > 1) {
                record.detail += ',';
            }
            record.detail += line.substr(at, value_end - at);
        }
        at = value_end + 1;
    }
    record.detail += '}';
    if (time.empty() || !have_event || !have_outcome) {
        out.reset();
        return true;
    }
    auto seconds = line_time(time);
    if (!seconds) {
        out.reset();
        return true;
    }
    record.time = *seconds;
    out = std::move(record);
    return true;
}

} // namespace

std::optional<AuditRecord> audit_record(std::string_view line) {
    if (std::optional<AuditRecord> record; plain_record(line, record)) {
        return record;
    }
    return audit_record_by_library(line);
}

std::optional<AuditRecord> audit_record_by_library(std::string_view line) {
    nlohmann::json fields = nlohmann::json::parse(line, nullptr, false);
    if (!fields.is_object()) {
        return std::nullopt;
    }
    AuditRecord record;
    auto take = [&](const char* name, std::string& out) {
        auto found = fields.find(name);
        if (found == fields.end() || !found->is_string()) {
            return false;
        }
        out = found->get<std::string>();
        fields.erase(found);
        return true;
    };
    std::string time;
    if (!take("time", time) || !take("event", record.event) || !take("outcome", record.outcome)) {
        return std::nullopt;
    }
    auto seconds = line_time(time);
    if (!seconds) {
        return std::nullopt;
    }
    record.time = *seconds;
    take("user", record.user);
    take("peer", record.peer);
    record.detail = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return record;
}

std::vector<AuditRecord> audit_records(std::string_view lines) {
    std::vector<AuditRecord> out;
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (auto record = audit_record(line)) {
            out.push_back(std::move(*record));
        }
    }
    return out;
}

} // namespace otpd

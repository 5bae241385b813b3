// The audit record a line gives as the JSON library reads it, the reference the server's own
// reading of its lines is held to: time, event and outcome taken out (the line is no audit line
// without them, as strings, and a time of the log's form), the user and the peer when they are
// strings, and the other fields printed back as one compact object.
#pragma once

#include "store/user_store.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::testing {

inline std::optional<otpd::AuditRecord> library_reading(std::string_view line) {
    nlohmann::json fields = nlohmann::json::parse(line, nullptr, false);
    if (!fields.is_object()) {
        return std::nullopt;
    }
    otpd::AuditRecord record;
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
    std::tm tm{};
    if (strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
        return std::nullopt;
    }
    record.time = static_cast<std::int64_t>(timegm(&tm));
    take("user", record.user);
    take("peer", record.peer);
    record.detail = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return record;
}

inline bool same_record(const otpd::AuditRecord& a, const otpd::AuditRecord& b) {
    return a.time == b.time && a.event == b.event && a.outcome == b.outcome && a.user == b.user &&
           a.peer == b.peer && a.detail == b.detail;
}

} // namespace kestro::testing

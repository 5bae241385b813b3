// The operator's routes on the audit records the store keeps (verify/audit_table.h): the
// records a page at a time, newest first (GET /v1/audit), and the verifies and registrations
// counted by step with the users in each standing (GET /v1/stats). What the API and the
// `audit` command share of them.
#pragma once

#include "store/user_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otpd {

// The largest page of records.
constexpr int kMaxAuditLimit = 1000;

// Sets the audit query's parameter `name` (user, outcome, since, before, after, limit) to
// `value`; false, with `why`, for an unknown name or a value it cannot take.
bool set_audit_parameter(std::string_view name, const std::string& value, AuditQuery& query,
                         std::string& why);

// A record as the API and `audit --json` give it.
nlohmann::json audit_record_json(const AuditRecord& record);

// One page of the records `query` asks for, as GET /v1/audit and `audit --json` give it:
// {"records":[...],"next":ID or null}, the page's records in `shown`. Nothing, with `error`,
// when the store cannot read them.
std::optional<nlohmann::json> audit_page(UserStore& store, AuditQuery query,
                                         std::vector<AuditRecord>& shown, std::string& error);

// A query parameter's whole number from `min` to `max`, digits only (a minus sign before them);
// nothing for any other text. The operator's routes read their numbers with it.
std::optional<std::int64_t> whole_number(const std::string& value, std::int64_t min,
                                         std::int64_t max);

// The series the stats give: steps of `step` seconds from `since`, up to now.
struct StatsQuery {
    std::optional<std::int64_t> since; // the last hour when not given
    std::int64_t step = 60;
};

// The most steps a series may have: a day of minutes.
constexpr std::int64_t kMaxStatsSteps = 1440;

// Sets the stats query's parameter (since, step); false, with `why`, for one it cannot take.
bool set_stats_parameter(std::string_view name, const std::string& value, StatsQuery& query,
                         std::string& why);

// The stats at `now` from `store`; nothing, with `error`, when the query makes more than
// kMaxStatsSteps steps (`bad_query` set) or the store fails.
std::optional<nlohmann::json> stats_json(UserStore& store, const StatsQuery& query,
                                         std::int64_t now, bool& bad_query, std::string& error);

} // namespace otpd

#include "api/audit_admin.h"

#include "protocol/enrolment.h"
#include "protocol/text.h"
#include "verify/audit.h"
#include "verify/outcome.h"

#include <charconv>

namespace otpd {

namespace {

using nlohmann::json;

constexpr std::int64_t kStatsDefaultSpan = 3600;
constexpr std::int64_t kMaxStatsStep = 86400;

bool known_outcome(std::string_view word) {
    for (Outcome outcome : every<Outcome>()) {
        if (name_of(outcome) == word) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::int64_t> whole_number(const std::string& value, std::int64_t min,
                                         std::int64_t max) {
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size() || number < min || number > max) {
        return std::nullopt;
    }
    return number;
}

bool set_audit_parameter(std::string_view name, const std::string& value, AuditQuery& query,
                         std::string& why) {
    constexpr std::int64_t kLatest = INT64_MAX / 2;
    if (name == "user") {
        if (value.size() > kUserFieldBytes || has_control_bytes(value)) {
            why = "\"user\" must be a user name";
            return false;
        }
        query.user = value;
    } else if (name == "outcome") {
        if (!value.empty() && !known_outcome(value)) {
            why = "\"outcome\" must be an outcome word (ok, wrong, replayed, locked, ...)";
            return false;
        }
        query.outcome = value;
    } else if (name == "since" || name == "before") {
        auto time = whole_number(value, 0, kLatest);
        if (!time) {
            why = "\"" + std::string(name) + "\" must be a time in unix seconds";
            return false;
        }
        (name == "since" ? query.since : query.before) = *time;
    } else if (name == "after") {
        auto id = whole_number(value, 1, kLatest);
        if (!id) {
            why = "\"after\" must be the \"next\" of a page before";
            return false;
        }
        query.below = *id;
    } else if (name == "limit") {
        auto limit = whole_number(value, 1, kMaxAuditLimit);
        if (!limit) {
            why = "\"limit\" must be a number from 1 to " + std::to_string(kMaxAuditLimit);
            return false;
        }
        query.limit = static_cast<int>(*limit);
    } else {
        why = "unknown parameter \"" + std::string(name) +
              "\" (user, outcome, since, before, after and limit are known)";
        return false;
    }
    return true;
}

json audit_record_json(const AuditRecord& record) {
    json detail = json::parse(record.detail, nullptr, false);
    return json{
        {"id", record.id},
        {"time", record.time},
        {"event", record.event},
        {"user", record.user},
        {"outcome", record.outcome},
        {"peer", record.peer.empty() ? json(nullptr) : json(record.peer)},
        {"detail", detail.is_object() ? detail : json::object()},
    };
}

std::optional<json> audit_page(UserStore& store, AuditQuery query, std::vector<AuditRecord>& shown,
                               std::string& error) {
    // One more than the page, to tell whether another page follows.
    const auto limit = static_cast<std::size_t>(query.limit);
    query.limit += 1;
    if (!store.query_audit(query, shown, error)) {
        return std::nullopt;
    }
    json next = nullptr;
    if (shown.size() > limit) {
        shown.resize(limit);
        next = shown.back().id;
    }
    json page = json::array();
    for (const AuditRecord& record : shown) {
        page.push_back(audit_record_json(record));
    }
    return json{{"records", std::move(page)}, {"next", std::move(next)}};
}

bool set_stats_parameter(std::string_view name, const std::string& value, StatsQuery& query,
                         std::string& why) {
    if (name == "since") {
        auto since = whole_number(value, 0, INT64_MAX / 2);
        if (!since) {
            why = "\"since\" must be a time in unix seconds";
            return false;
        }
        query.since = *since;
    } else if (name == "step") {
        auto step = whole_number(value, 1, kMaxStatsStep);
        if (!step) {
            why = "\"step\" must be 1 to " + std::to_string(kMaxStatsStep) + " seconds";
            return false;
        }
        query.step = *step;
    } else {
        why = "unknown parameter \"" + std::string(name) + "\" (since and step are known)";
        return false;
    }
    return true;
}

std::optional<json> stats_json(UserStore& store, const StatsQuery& query, std::int64_t now,
                               bool& bad_query, std::string& error) {
    bad_query = false;
    const std::int64_t since = query.since.value_or(now - kStatsDefaultSpan);
    // The step holding `now` is the last; a `since` ahead of the clock has none.
    const std::int64_t steps = since > now ? 0 : (now - since) / query.step + 1;
    if (steps > kMaxStatsSteps) {
        bad_query = true;
        error = "from \"since\" to now in steps of \"step\" is " + std::to_string(steps) +
                " steps; at most " + std::to_string(kMaxStatsSteps) +
                " are given (a later since or a longer step)";
        return std::nullopt;
    }
    std::vector<AuditCount> counts;
    UserCounts users;
    if (!store.count_audit(since, query.step, counts, error) ||
        !store.count_users(now, users, error)) {
        return std::nullopt;
    }
    json series = json::array();
    json registrations = json::array();
    for (std::int64_t i = 0; i < steps; ++i) {
        json step{{"time", since + i * query.step}};
        for (Outcome outcome : kVerifyOutcomes) {
            step[std::string(name_of(outcome))] = 0;
        }
        series.push_back(std::move(step));
        registrations.push_back(json{{"time", since + i * query.step}, {"count", 0}});
    }
    const std::string verify(name_of(AuditKind::verify));
    const std::string registration(name_of(AuditKind::registration));
    const std::string registered(name_of(Outcome::registered));
    for (const AuditCount& count : counts) {
        if (count.step < 0 || count.step >= steps) {
            continue; // written with a clock ahead of this one
        }
        auto at = static_cast<std::size_t>(count.step);
        if (count.event == verify && series[at].contains(count.outcome)) {
            series[at][count.outcome] = series[at][count.outcome].get<std::int64_t>() + count.count;
        } else if (count.event == registration && count.outcome == registered) {
            registrations[at]["count"] =
                registrations[at]["count"].get<std::int64_t>() + count.count;
        }
    }
    auto of = [&](UserStanding standing) {
        return users.standing[static_cast<std::size_t>(standing)];
    };
    return json{
        {"step", query.step},
        {"since", since},
        {"series", std::move(series)},
        {"registrations", std::move(registrations)},
        {"users",
         {{"total", users.total},
          {"enrolled", of(UserStanding::enrolled)},
          {"registered", of(UserStanding::registered)},
          {"locked", of(UserStanding::locked)},
          {"disabled", of(UserStanding::disabled)}}},
    };
}

} // namespace otpd

#include "api/user_admin.h"

#include "protocol/env_info.h"
#include "protocol/names.h"
#include "protocol/passcode.h"
#include "protocol/text.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace otpd {

namespace {

using nlohmann::json;

constexpr std::string_view kUsersPath = "/v1/users";

HttpAnswer json_answer(int status, const json& body) {
    HttpAnswer answer;
    answer.status = status;
    // A name stored by an older version may not be UTF-8: shown with U+FFFD, never refused.
    answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return answer;
}

HttpAnswer error_answer(int status, const std::string& message) {
    return json_answer(status, json{{"error", message}});
}

// Percent-decoding; `plus_is_space` in a query, as forms send it. Nothing for a '%' without
// two hex digits after it.
std::optional<std::string> decoded(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += plus_is_space && c == '+' ? ' ' : c;
        }
    }
    return out;
}

bool sane_user(const std::string& user) {
    return !user.empty() && user.size() <= kUserFieldBytes && !has_control_bytes(user);
}

std::optional<UserStanding> standing_named(std::string_view word) {
    for (UserStanding standing : every<UserStanding>()) {
        if (name_of(standing) == word) {
            return standing;
        }
    }
    return std::nullopt;
}

// A query's parameters, each handed to `set`; a 400 for anything it cannot take, so that a
// misspelt filter is told rather than silently listing everyone.
template <typename Set> bool read_query(std::string_view text, Set set, std::string& why) {
    while (!text.empty()) {
        std::string_view pair = text.substr(0, text.find('&'));
        text.remove_prefix(std::min(text.size(), pair.size() + 1));
        if (pair.empty()) {
            continue;
        }
        auto equals = pair.find('=');
        std::string_view name = pair.substr(0, equals);
        auto value = decoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true);
        if (!value) {
            why = "malformed percent-encoding in \"" + std::string(name) + "\"";
            return false;
        }
        if (!set(name, *value, why)) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kAuditPath = "/v1/audit";
constexpr std::string_view kStatsPath = "/v1/stats";

json optional_number(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

HttpAnswer unavailable(const char* why) {
    return error_answer(503, why);
}

// Enrolls the request's user with a code made here, which leaves only in the answer's body: the
// audit line and the log never see it.
HttpAnswer answer_enroll(const UserAdmin& admin, Database& db, const AdminRequest& request,
                         const std::string& peer, std::string& error) {
    EnvInfoFields fields = default_env_info_fields({});
    std::string why;
    auto label = wire_field("\"label\"", request.label, kLabelFieldBytes, false, why);
    if (!label) {
        return error_answer(400, why);
    }
    fields.label = label->text();
    label.reset();
    auto env_info = make_env_info(fields, why);
    if (!env_info) {
        return error_answer(400, why);
    }
    kestro::Secret code;
    if (!make_auth_code(code)) {
        return error_answer(500, "the random source failed");
    }
    switch (db.enroll(request.user, code.text(), *env_info, request.replace, error)) {
    case AddOutcome::added:
        break;
    case AddOutcome::exists:
        return error_answer(409, "user " + printable(request.user) +
                                     " exists already (give \"replace\": true to enroll it "
                                     "again)");
    case AddOutcome::failed:
        return unavailable("the user database cannot be written");
    }
    AuditEvent line = change_audit_line(AdminRequest::Kind::enroll, request.user, peer);
    if (request.replace) {
        line.outcome = Outcome::replaced;
    }
    // Enrolled all the same whether its line went in or not (the output layer has told the
    // operator): a 503 now would lose the only copy of the code.
    audit(admin.audit, line);
    std::optional<int> port = admin.registration_port ? admin.registration_port() : std::nullopt;
    HttpAnswer answer =
        json_answer(201, json{{"user", request.user},
                              {"label", request.label},
                              {"registrationPort", port ? json(*port) : json(nullptr)}});
    // The code is spliced into the body rather than put in a JSON value, which would copy it
    // where nothing wipes it; its letters and digits need no escaping.
    const std::size_t end = answer.body.rfind('}');
    answer.body.insert(end, ",\"code\":\"" + code.text() + "\"");
    return answer;
}

} // namespace

bool read_admin_body(std::string_view body, AdminRequest& request, HttpAnswer& refusal) {
    if (request.kind != AdminRequest::Kind::enroll) {
        return true;
    }
    json fields = json::parse(body, nullptr, false);
    if (!fields.is_object()) {
        refusal = error_answer(400, "the body must be a JSON object with \"user\" and, if "
                                    "wanted, \"label\" and \"replace\"");
        return false;
    }
    for (const auto& [name, value] : fields.items()) {
        if (name == "user" && value.is_string()) {
            request.user = value.get<std::string>();
        } else if (name == "label" && value.is_string()) {
            request.label = value.get<std::string>();
        } else if (name == "replace" && value.is_boolean()) {
            request.replace = value.get<bool>();
        } else if (name == "user" || name == "label" || name == "replace") {
            refusal = error_answer(400, "\"" + name + "\" must be a " +
                                            (name == "replace" ? "boolean" : "string"));
            return false;
        } else {
            refusal = error_answer(400, "unknown field \"" + name +
                                            "\" (user, label and replace are known)");
            return false;
        }
    }
    if (!fields.contains("user")) {
        refusal = error_answer(400, "\"user\" is missing");
        return false;
    }
    std::string why;
    if (!wire_field("\"user\"", request.user, kUserFieldBytes, true, why)) {
        refusal = error_answer(400, why);
        return false;
    }
    return true;
}

bool set_list_parameter(std::string_view name, const std::string& value, UserQuery& query,
                        std::string& why) {
    if (name == "query") {
        if (value.size() > kUserFieldBytes || has_control_bytes(value)) {
            why = "\"query\" must be at most 32 bytes without control characters";
            return false;
        }
        query.query = value;
    } else if (name == "after") {
        if (value.size() > kUserFieldBytes || has_control_bytes(value)) {
            why = "\"after\" must be a user name";
            return false;
        }
        query.after = value;
    } else if (name == "state") {
        if (value.empty()) {
            query.standing.reset();
        } else if (auto standing = standing_named(value)) {
            query.standing = standing;
        } else {
            why = "\"state\" must be enrolled, registered, locked or disabled";
            return false;
        }
    } else if (name == "limit") {
        auto limit = whole_number(value, 1, kMaxListLimit);
        if (!limit) {
            why = "\"limit\" must be a number from 1 to " + std::to_string(kMaxListLimit);
            return false;
        }
        query.limit = static_cast<int>(*limit);
    } else {
        why = "unknown parameter \"" + std::string(name) +
              "\" (query, state, after and limit are known)";
        return false;
    }
    return true;
}

json listed_user_json(const ListedUser& listed, std::int64_t now) {
    const StoredUser& record = listed.record;
    const policy::UserState& state = record.state;
    // The start of the step of the last passcode accepted, which is when it was verified to
    // within a step: steps count from the token's epoch, not from 1970.
    std::optional<std::int64_t> last_verified;
    if (state.last_counter) {
        last_verified = kPasscodeEpoch + static_cast<std::int64_t>(*state.last_counter) *
                                             env_info_step_seconds(record.env_info);
    }
    std::string label = env_info_label(record.env_info);
    return json{
        {"user", listed.user},
        {"state", name_of(standing_of(record, now))},
        {"label", label.empty() ? json(nullptr) : json(std::move(label))},
        {"enrolledAt", record.enrolled_at},
        {"registeredAt", optional_number(state.registered_at)},
        {"lastVerifiedAt", optional_number(last_verified)},
        {"lockedUntil", state.locked_until > now ? json(state.locked_until) : json(nullptr)},
        {"failures", state.failures},
        {"drift", state.drift},
        {"disabled", record.disabled},
    };
}

Lookup change_user(UserStore& store, AdminRequest::Kind kind, const std::string& user,
                   std::string& error) {
    switch (kind) {
    case AdminRequest::Kind::disable:
    case AdminRequest::Kind::enable:
        return store.set_disabled(user, kind == AdminRequest::Kind::disable, error);
    case AdminRequest::Kind::remove:
        return store.remove(user, error);
    case AdminRequest::Kind::list:
    case AdminRequest::Kind::enroll:
    case AdminRequest::Kind::audit:
    case AdminRequest::Kind::stats:
        break;
    }
    error = "not a change";
    return Lookup::failed;
}

AuditEvent change_audit_line(AdminRequest::Kind kind, const std::string& user,
                             const std::string& peer) {
    AuditEvent line{.user = user, .peer = peer};
    switch (kind) {
    case AdminRequest::Kind::disable:
        line.event = AuditKind::disable;
        line.outcome = Outcome::disabled;
        break;
    case AdminRequest::Kind::enable:
        line.event = AuditKind::enable;
        line.outcome = Outcome::enabled;
        break;
    case AdminRequest::Kind::enroll:
        line.event = AuditKind::enroll;
        line.outcome = Outcome::enrolled;
        break;
    case AdminRequest::Kind::remove:
    case AdminRequest::Kind::list:
    case AdminRequest::Kind::audit:
    case AdminRequest::Kind::stats:
        line.event = AuditKind::remove;
        line.outcome = Outcome::deleted;
        break;
    }
    return line;
}

std::optional<AdminRequest> admin_route(const RequestHead& head,
                                        std::optional<HttpAnswer>& refusal) {
    std::string_view path = head.path;
    if (path == kAuditPath || path == kStatsPath) {
        if (head.method != "GET" && head.method != "HEAD") {
            return std::nullopt;
        }
        AdminRequest request;
        std::string why;
        bool read = false;
        if (path == kAuditPath) {
            request.kind = AdminRequest::Kind::audit;
            read = read_query(
                head.query,
                [&](std::string_view name, const std::string& value, std::string& why) {
                    return set_audit_parameter(name, value, request.audit, why);
                },
                why);
        } else {
            request.kind = AdminRequest::Kind::stats;
            read = read_query(
                head.query,
                [&](std::string_view name, const std::string& value, std::string& why) {
                    return set_stats_parameter(name, value, request.stats, why);
                },
                why);
        }
        if (!read) {
            refusal = error_answer(400, why);
        }
        return request;
    }
    if (path.substr(0, kUsersPath.size()) != kUsersPath) {
        return std::nullopt;
    }
    path.remove_prefix(kUsersPath.size());
    AdminRequest request;
    if (path.empty()) {
        if (head.method == "POST") {
            request.kind = AdminRequest::Kind::enroll;
            return request;
        }
        if (head.method != "GET" && head.method != "HEAD") {
            return std::nullopt;
        }
        std::string why;
        if (!read_query(
                head.query,
                [&](std::string_view name, const std::string& value, std::string& why) {
                    return set_list_parameter(name, value, request.query, why);
                },
                why)) {
            refusal = error_answer(400, why);
        }
        return request;
    }
    if (path.front() != '/') {
        return std::nullopt;
    }
    path.remove_prefix(1);
    std::string_view action;
    if (auto slash = path.find('/'); slash != std::string_view::npos) {
        action = path.substr(slash + 1);
        path = path.substr(0, slash);
    }
    if (action.empty() && head.method == "DELETE") {
        request.kind = AdminRequest::Kind::remove;
    } else if (action == "disable" && head.method == "POST") {
        request.kind = AdminRequest::Kind::disable;
    } else if (action == "enable" && head.method == "POST") {
        request.kind = AdminRequest::Kind::enable;
    } else {
        return std::nullopt;
    }
    auto user = decoded(path, false);
    if (!user || !sane_user(*user)) {
        refusal = error_answer(400, "the user in the path must be 1 to 32 bytes without control "
                                    "characters, percent-encoded");
        return request;
    }
    request.user = std::move(*user);
    return request;
}

HttpAnswer answer_admin(const UserAdmin& admin, AdminRequest request, const std::string& peer) {
    if (!admin.databases) {
        return unavailable("user administration is not available on this server");
    }
    if (const auto& health = admin.databases->health(); health && health->stalled()) {
        return unavailable("the user database did not answer in time");
    }
    std::string error;
    DatabasePool::Lease db = admin.databases->acquire(error);
    if (!db) {
        return unavailable("the user database cannot be read");
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (request.kind == AdminRequest::Kind::list) {
        request.query.now = now;
        // One more than the page, to tell whether another page follows.
        const int limit = request.query.limit;
        request.query.limit = limit + 1;
        std::vector<ListedUser> users;
        if (!db->store().list(request.query, users, error)) {
            db.discard();
            return unavailable("the user database cannot be read");
        }
        json page = json::array();
        const std::size_t shown = std::min(users.size(), static_cast<std::size_t>(limit));
        for (std::size_t i = 0; i < shown; ++i) {
            page.push_back(listed_user_json(users[i], now));
        }
        json next = users.size() > shown ? json(users[shown - 1].user) : json(nullptr);
        return json_answer(200, json{{"users", std::move(page)}, {"next", std::move(next)}});
    }
    if (request.kind == AdminRequest::Kind::audit) {
        std::vector<AuditRecord> records;
        auto page = audit_page(db->store(), request.audit, records, error);
        if (!page) {
            db.discard();
            return unavailable("the audit records cannot be read");
        }
        return json_answer(200, *page);
    }
    if (request.kind == AdminRequest::Kind::stats) {
        bool bad_query = false;
        auto stats = stats_json(db->store(), request.stats, now, bad_query, error);
        if (!stats) {
            if (bad_query) {
                return error_answer(400, error);
            }
            db.discard();
            return unavailable("the audit records cannot be read");
        }
        return json_answer(200, *stats);
    }
    // A change is made only when its record can be written.
    if (admin.audit_writable && !admin.audit_writable()) {
        return unavailable("the audit log cannot be written");
    }
    if (request.kind == AdminRequest::Kind::enroll) {
        HttpAnswer answer = answer_enroll(admin, *db, request, peer, error);
        if (answer.status == 503) {
            db.discard();
        }
        return answer;
    }
    Lookup found = change_user(db->store(), request.kind, request.user, error);
    json body{{"user", request.user}};
    if (request.kind == AdminRequest::Kind::remove) {
        body["deleted"] = true;
    } else {
        body["disabled"] = request.kind == AdminRequest::Kind::disable;
    }
    if (found == Lookup::failed) {
        db.discard();
        return unavailable("the user database cannot be written");
    }
    if (found == Lookup::missing) {
        return error_answer(404, "no such user");
    }
    if (!audit(admin.audit, change_audit_line(request.kind, request.user, peer))) {
        return unavailable("the change was made but the audit log cannot be written");
    }
    return json_answer(200, body);
}

} // namespace otpd

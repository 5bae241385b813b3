// The operator's routes on users: the list, enrolling, disabling, enabling and deleting. They read
// and write the store itself rather than through the verifier, one statement each, so they are
// answered from a thread of their own and never on the API's loop.
#pragma once

#include "api/audit_admin.h"
#include "protocol/enrolment.h"
#include "store/database_pool.h"
#include "transport/http_message.h"
#include "verify/audit.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace otpd {

// What the operator's routes need of the service; without a pool they answer 503.
struct UserAdmin {
    std::shared_ptr<DatabasePool> databases;
    AuditSink audit;
    // False while the audit log cannot take records: no change is made that it could not record.
    std::function<bool()> audit_writable;
    // The registration port an enrolled user's token is to reach, when the server listens on
    // one; told in the enrolment's answer.
    std::function<std::optional<int>()> registration_port;
};

// One operator request, read from its head: what to do, and to whom or which page.
struct AdminRequest {
    enum class Kind { list, enroll, disable, enable, remove, audit, stats };
    Kind kind = Kind::list;
    std::string user;  // for a change
    UserQuery query{}; // for the list; its `now` is set when it is answered
    // For an enrolment, read from the body by read_admin_body.
    std::string label = kDefaultLabel;
    bool replace = false;
    AuditQuery audit{}; // for the audit records
    StatsQuery stats{}; // for the stats
};

// The operator's route a head names: nothing when it names none; a 400 in `refusal` when it
// names one in a form that cannot be read (a bad name, an unknown state, a limit out of range).
std::optional<AdminRequest> admin_route(const RequestHead& head,
                                        std::optional<HttpAnswer>& refusal);

// Reads what the body of `request`'s route holds (an enrolment's user, label and replace): false,
// with a 400 in `refusal`, for a body that is no JSON object of those fields or a field the
// token could not send. Routes without a body take any.
bool read_admin_body(std::string_view body, AdminRequest& request, HttpAnswer& refusal);

// Answers `request` on `admin`'s store; `peer` is the operator's address for the audit line.
HttpAnswer answer_admin(const UserAdmin& admin, AdminRequest request, const std::string& peer);

// The largest page a list gives.
constexpr int kMaxListLimit = 1000;

// What the API and the commands share of these operations.
// Sets the list's parameter `name` (query, state, after, limit) to `value`; false, with `why`,
// for an unknown name or a value out of its range.
bool set_list_parameter(std::string_view name, const std::string& value, UserQuery& query,
                        std::string& why);
// A listed user as the list shows it: name, state word, times, failures, drift.
nlohmann::json listed_user_json(const ListedUser& listed, std::int64_t now);
// Makes the change `kind` names (not a list) on `user`.
Lookup change_user(UserStore& store, AdminRequest::Kind kind, const std::string& user,
                   std::string& error);
// Its audit line, with the operator's address `peer` (empty for a command).
AuditEvent change_audit_line(AdminRequest::Kind kind, const std::string& user,
                             const std::string& peer);

} // namespace otpd

// `kestro-otpd list`, `delete`, `disable` and `enable`: the operator's view of the users and
// the changes that are no decision on a passcode, as the API's /v1/users routes make them.
#include "api/user_admin.h"
#include "cli/output.h"
#include "cli/user_time.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/text.h"
#include "service/server.h"

#include <ctime>
#include <string>

namespace otpd {

namespace {

const std::string kListUsage =
    std::string("usage: kestro-otpd list --db FILE [options]\n"
                "\n"
                "Lists the users sorted by name, with their state (enrolled, registered, locked\n"
                "or disabled), token label, registration, last verified step, failures and\n"
                "drift.\n"
                "\n") +
    kDatabaseUsage +
    "  --query TEXT         only names holding TEXT\n"
    "  --state STATE        only users in STATE: enrolled, registered, locked, disabled\n"
    "  --after NAME         start after NAME (the 'next' of a page before)\n"
    "  --limit N            at most N users, 1 to 1000 (default: all)\n"
    "  --time UNIXSECONDS   tell who is locked at this time instead of the clock\n"
    "Exit codes: 0 listed, 1 database error, 2 usage error.\n";

std::string change_usage(const char* command, const char* what) {
    return std::string("usage: kestro-otpd ") + command + " --db FILE USER [options]\n\n" + what +
           "\n\n" + kDatabaseUsage +
           "Exit codes: 0 done, 1 no such user or database error, 2 usage error.\n";
}

std::string optional_time(const nlohmann::json& value) {
    return value.is_number() ? utc_text(value.get<std::int64_t>()) : "-";
}

} // namespace

int run_list(int argc, char** argv) {
    const char* usage = kListUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options(
        {{"query", true}, {"state", true}, {"after", true}, {"limit", true}, {"time", true}},
        Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || !args->positionals.empty()) {
        return usage_error(usage, "list needs --db FILE and no user");
    }
    UserQuery query;
    std::string error;
    for (const char* name : {"query", "state", "after", "limit"}) {
        if (auto value = args->maybe(name);
            value && !set_list_parameter(name, *value, query, error)) {
            return usage_error(usage, "--" + std::string(name) + ": " + error);
        }
    }
    std::int64_t now = 0;
    if (!read_time(*args, now, error)) {
        return usage_error(usage, error);
    }
    query.now = now;
    // Without --limit every user, a page at a time.
    const bool all = !args->has("limit");
    if (all) {
        query.limit = kMaxListLimit;
    }
    auto db = open_database(*args, false);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    Output& out = Output::get();
    nlohmann::json users = nlohmann::json::array();
    nlohmann::json next = nullptr;
    const int wanted = query.limit;
    for (;;) {
        std::vector<ListedUser> page;
        query.limit = wanted + 1;
        if (!db->store().list(query, page, error)) {
            say(database_error(error));
            return out.finish(kExitRefused);
        }
        const std::size_t shown = std::min(page.size(), static_cast<std::size_t>(wanted));
        for (std::size_t i = 0; i < shown; ++i) {
            nlohmann::json user = listed_user_json(page[i], now);
            out.line(printable(page[i].user) + "  " + user["state"].get<std::string>() +
                     (user["label"].is_string()
                          ? "  label \"" + printable(user["label"].get<std::string>()) + "\""
                          : std::string()) +
                     "  registered " + optional_time(user["registeredAt"]) + "  last verified " +
                     optional_time(user["lastVerifiedAt"]) + "  failures " +
                     std::to_string(page[i].record.state.failures) + "  drift " +
                     std::to_string(page[i].record.state.drift) +
                     (user["lockedUntil"].is_number()
                          ? "  locked until " + optional_time(user["lockedUntil"])
                          : std::string()));
            users.push_back(std::move(user));
        }
        if (page.size() <= shown) {
            break;
        }
        if (!all) {
            next = page[shown - 1].user;
            break;
        }
        query.after = page[shown - 1].user;
    }
    out.field("users", std::move(users));
    out.field("next", std::move(next));
    if (next.is_string()) {
        out.line("(more after " + printable(next.get<std::string>()) + ": --after)");
    }
    return out.finish(kExitOk);
}

namespace {

int run_change(int argc, char** argv, AdminRequest::Kind kind, const char* command,
               const char* what, const char* done) {
    const std::string usage_text = change_usage(command, what);
    const char* usage = usage_text.c_str();
    int exit_code = kExitOk;
    auto options = command_options({}, Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 1) {
        return usage_error(usage, std::string(command) + " needs --db FILE and USER");
    }
    const std::string& user = args->positionals[0];
    auto db = open_database(*args, false);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    std::string error;
    Output& out = Output::get();
    out.field("user", user);
    switch (change_user(db->store(), kind, user, error)) {
    case Lookup::failed:
        say(database_error(error));
        return out.finish(kExitRefused);
    case Lookup::missing:
        say("no user " + printable(user));
        return out.finish(kExitRefused);
    case Lookup::found:
        break;
    }
    const AuditEvent line = change_audit_line(kind, user, {});
    if (!audit(line, *db)) {
        return out.finish(kExitRefused);
    }
    out.field("outcome", name_of(line.outcome));
    out.line(std::string(done) + " " + printable(user));
    return out.finish(kExitOk);
}

} // namespace

int run_delete(int argc, char** argv) {
    return run_change(argc, argv, AdminRequest::Kind::remove, "delete",
                      "Deletes USER: the seed, the code and the state are gone; the token\n"
                      "cannot be verified again until USER is enrolled anew.",
                      "deleted");
}

int run_disable(int argc, char** argv) {
    return run_change(argc, argv, AdminRequest::Kind::disable, "disable",
                      "Disables USER: every verify, resync and registration is refused until\n"
                      "'kestro-otpd enable'. The token and its state are kept.",
                      "disabled");
}

int run_enable(int argc, char** argv) {
    return run_change(argc, argv, AdminRequest::Kind::enable, "enable",
                      "Enables USER again after 'kestro-otpd disable', with the state it had.",
                      "enabled");
}

} // namespace otpd

// `kestro-otpd audit`: the audit records kept in the database, newest first, as the API's
// GET /v1/audit gives them.
#include "api/audit_admin.h"
#include "cli/output.h"
#include "cli/user_time.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/text.h"
#include "service/server.h"

#include <string>

namespace otpd {

namespace {

const std::string kUsage =
    std::string("usage: kestro-otpd audit --db FILE [options]\n"
                "\n"
                "Prints the audit records 'serve' keeps in the database (see its\n"
                "--audit-keep-days and --audit-keep-rows), newest first: time, event, user,\n"
                "outcome, peer and the other fields of the line. The audit log holds every line;\n"
                "these are what the API's GET /v1/audit queries.\n"
                "\n") +
    kDatabaseUsage +
    "  --user NAME          only NAME's records\n"
    "  --outcome WORD       only records of this outcome (ok, wrong, locked, enrolled, ...)\n"
    "  --since UNIXSECONDS  only records from this time on\n"
    "  --before UNIXSECONDS only records before this time\n"
    "  --after ID           the records after ID in this order (the 'next' of a page before)\n"
    "  --limit N            at most N records, 1 to 1000 (default 100)\n"
    "Exit codes: 0 listed, 1 database error, 2 usage error.\n";

} // namespace

// Fills one AuditQuery from the options, has audit_page answer it from the database and prints the
// page in either form. Usage errors return before the database is opened; from there on each
// return goes through Output::finish, which prints the JSON object.
int run_audit(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"user", true},
                                    {"outcome", true},
                                    {"since", true},
                                    {"before", true},
                                    {"after", true},
                                    {"limit", true}},
                                   Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || !args->positionals.empty()) {
        return usage_error(usage, "audit needs --db FILE and no other arguments");
    }
    AuditQuery query;
    std::string error;
    // Only the options given reach set_audit_parameter, so a missing one leaves the query as it
    // was made. The first bad value in this list's order, not the command line's, ends the
    // command, named as in "--limit: ...".
    for (const char* name : {"user", "outcome", "since", "before", "after", "limit"}) {
        if (auto value = args->maybe(name);
            value && !set_audit_parameter(name, *value, query, error)) {
            return usage_error(usage, "--" + std::string(name) + ": " + error);
        }
    }
    auto db = open_database(*args, false);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    std::vector<AuditRecord> records;
    Output& out = Output::get();
    auto page = audit_page(db->store(), query, records, error);
    if (!page) {
        say(database_error(error));
        return out.finish(kExitRefused);
    }
    // Runs in both forms, but line() prints nothing under --json, where the records go out as a
    // field. A record without a peer, or whose detail is {}, leaves that column out together with
    // its two spaces.
    for (const AuditRecord& record : records) {
        out.line(utc_text(record.time) + "  " + record.event + "  " + printable(record.user) +
                 "  " + record.outcome + (record.peer.empty() ? "" : "  " + record.peer) +
                 (record.detail == "{}" ? "" : "  " + printable(record.detail)));
    }
    // Kept apart because it is used twice over, as a field and for the hint. Only the "records"
    // element is moved out of the page.
    const nlohmann::json next = (*page)["next"];
    out.field("records", std::move((*page)["records"]));
    out.field("next", next);
    // A number, say 512, is printed as "(more after 512: --after)", and --after 512 then fetches
    // the following page. Anything else prints no hint.
    if (next.is_number()) {
        out.line("(more after " + std::to_string(next.get<std::int64_t>()) + ": --after)");
    }
    return out.finish(kExitOk);
}

} // namespace otpd

// Options several commands share: where the database, its key and the audit log are, and the
// verifier's rules. Every command that decides for a user takes the same rule options, so that
// `serve` and `verify` can be run with one set.
#pragma once

#include "cli/args.h"
#include "cli/output.h"
#include "policy/verifier.h"
#include "protocol/names.h"
#include "protocol/text.h"
#include "service/server.h"
#include "store/store_access.h"
#include "verify/audit.h"
#include "verify/jobs.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

enum class Rules { none, policy };

// `own` plus --db, --key-file and --audit-log, and with Rules::policy the rule options.
std::vector<OptionSpec> command_options(std::initializer_list<OptionSpec> own, Rules rules);

// Usage lines for the shared options.
extern const char* const kDatabaseUsage;
extern const char* const kRulesUsage;

// --db, --key-file, and --audit-log (opened here). False, with `error`, when the audit log
// cannot be opened, or when root would open a database or make a key in a file or folder of
// another user (named with the owner and the runuser line).
bool read_database_options(const ParsedArgs& args, DatabaseOptions& out, std::string& error);

// The database those options name, opened (made with its key when `create`); null when it
// cannot be, having said why.
std::unique_ptr<Database> open_database(const ParsedArgs& args, bool create);

// The rule options; false, with `error`, for a value out of its range.
bool read_rules(const ParsedArgs& args, policy::Settings& out, std::string& error);

// --time, or the clock; false, with `error`, for a --time that is no time.
bool read_time(const ParsedArgs& args, std::int64_t& now, std::string& error);

// What a command on one user at one moment starts from.
struct UserCommand {
    policy::Settings rules;
    std::int64_t now = 0;
    DatabaseOptions database;
};

// The start of such a command: the rule options, --time, then the database options. On failure
// it has said why and gives the exit code to return: a rule out of range or a bad --time is a
// usage error, database options that do not open are a refusal.
std::optional<int> read_user_command(const ParsedArgs& args, const char* usage, UserCommand& out);

// Opens the database and decides `job` on it alone; the database, for the job's audit record.
// Null when nothing was decided (the database did not open, or the store failed), having said
// why; the job's passcodes are wiped either way.
template <class Job>
std::unique_ptr<Database> decide_on_database(const DatabaseOptions& options, Job& job,
                                             const policy::Settings& rules) {
    std::string error;
    auto db = Database::open(options, false, output_log(), error);
    if (db) {
        decide_alone(*db, job, rules, error);
    }
    job.wipe();
    if (!db || job.found == Lookup::failed) {
        say(error);
        return nullptr;
    }
    return db;
}

// What every answer on a decided job starts with: the user and the outcome's word. False for a
// user who does not exist, which has been said.
template <class Job> bool describe_job(const std::string& user, const Job& job) {
    Output& out = Output::get();
    out.field("user", user);
    out.field("outcome", name_of(job.outcome()));
    if (job.found == Lookup::missing) {
        say("no user " + printable(user));
        return false;
    }
    return true;
}

// A command's audit line, to stderr or to the --audit-log file, and its record in the audit
// table of `db`, as serve keeps its own. False, having said so, when the line cannot be written:
// the command then gives no outcome, as the service answers none. A record the table cannot
// take is told as a warning: the line has it.
bool audit(const AuditEvent& event, Database& db);
// The same without a word when the line cannot be written (the output layer has told the
// operator): for a command that goes on whatever the log took.
bool write_audit(const AuditEvent& event, Database& db);

} // namespace otpd

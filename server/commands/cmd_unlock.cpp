// `kestro-otpd unlock`: end a user's lock and failure count.
#include "cli/output.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/names.h"
#include "protocol/text.h"
#include "service/server.h"
#include "verify/jobs.h"

#include <string>

namespace otpd {

namespace {

const std::string kUsage =
    std::string("usage: kestro-otpd unlock --db FILE USER [options]\n"
                "\n"
                "Ends USER's lock and sets the count of failures in a row to 0.\n"
                "\n") +
    kDatabaseUsage + "Exit codes: 0 unlocked, 1 no such user or database error, 2 usage error.\n";

} // namespace

int run_unlock(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({}, Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 1) {
        return usage_error(usage, "unlock needs --db FILE and USER");
    }
    DatabaseOptions db_options;
    std::string error;
    if (!read_database_options(*args, db_options, error)) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    const std::string& user = args->positionals[0];
    UnlockJob job(user);
    auto db = decide_on_database(db_options, job, {});
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    Output& out = Output::get();
    if (!describe_job(user, job)) {
        return out.finish(kExitRefused);
    }
    if (!audit(*job.audit_line({}), *db)) {
        return out.finish(kExitRefused);
    }
    out.field("failuresCleared", job.failures_cleared);
    out.line("unlocked " + printable(user) + " (" + std::to_string(job.failures_cleared) +
             " failures cleared)");
    return out.finish(kExitOk);
}

} // namespace otpd

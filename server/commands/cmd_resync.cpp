// `kestro-otpd resync`: find a drifted token's clock from two consecutive passcodes.
#include "cli/output.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/names.h"
#include "protocol/text.h"
#include "service/server.h"
#include "verify/jobs.h"

#include <kestro/common/secret.h>

#include <string>

namespace otpd {

namespace {

const std::string kUsage =
    std::string(
        "usage: kestro-otpd resync --db FILE USER PASSCODE1 PASSCODE2 [options]\n"
        "\n"
        "Searches the time steps within --range of the current one for two consecutive\n"
        "steps whose passcodes are PASSCODE1 and PASSCODE2 (after the last accepted one), and\n"
        "stores the token's drift so that later checks are centred on its clock. Success\n"
        "also ends a lock: the two passcodes prove the token.\n"
        "\n") +
    kDatabaseUsage +
    "  --range N            steps searched either side (1 to 10000, default 100)\n"
    "  --time UNIXSECONDS   search around this time instead of the clock\n"
    "Exit codes: 0 resynchronised, 1 not found (or no such user, or not registered),\n"
    "2 usage error.\n";

} // namespace

// Builds a ResyncJob from the two passcodes, has decide_on_database settle it, writes the audit
// line and only then tells the outcome. Once the job is made, every ending but ok exits with 1.
int run_resync(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"range", true}, {"time", true}}, Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 3) {
        return usage_error(usage, "resync needs --db FILE, USER, PASSCODE1 and PASSCODE2");
    }
    // The audit log or the database may keep the command waiting.
    hide_from_process_list(argc, argv, args->positionals[1]);
    // Both passcodes are still in args here; this has to come before they are moved out below,
    // since it looks for their text in argv.
    hide_from_process_list(argc, argv, args->positionals[2]);
    // Empty means the option was not given, and the rules' own range then stands. A value waits
    // here until read_user_command has filled `command`.
    std::optional<long long> range;
    if (auto text = args->maybe("range")) {
        range = parse_number(*text, 1, 10000);
        if (!range) {
            return usage_error(usage, "--range must be 1 to 10000");
        }
    }
    UserCommand command;
    if (auto failed = read_user_command(*args, usage, command)) {
        return *failed;
    }
    // A reference, so that the override lands in command.rules. At 30-second steps, --range 100
    // reaches 100 x 30 = 3000 seconds, or 50 minutes, either side.
    policy::Settings& settings = command.rules;
    if (range) {
        settings.resync_range = static_cast<int>(*range);
    }
    const std::string& user = args->positionals[0];
    kestro::Secret first = std::move(args->positionals[1]);
    kestro::Secret second = std::move(args->positionals[2]);
    // The job keeps its own copies, wiped once it is decided.
    ResyncJob job(user, first.text(), second.text(), command.now);
    // Cleared before the database is asked, which may take a while, rather than at the function's
    // end.
    first.Clear();
    second.Clear();
    auto db = decide_on_database(command.database, job, settings);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    Output& out = Output::get();
    if (!describe_job(user, job)) {
        return out.finish(kExitRefused);
    }
    // The audit line comes before the result is told: if it cannot be written, the command prints
    // no success and exits with 1, although the job has already been through the database.
    if (!audit(*job.audit_line({}), *db)) {
        return out.finish(kExitRefused);
    }
    switch (job.outcome()) {
    case Outcome::ok:
        out.field("drift", job.decision.next.drift);
        out.line("resynchronised " + printable(user) + ": drift " +
                 std::to_string(job.decision.next.drift) + " steps");
        return out.finish(kExitOk);
    case Outcome::not_registered:
        say("user " + printable(user) + " has not registered a token yet");
        return out.finish(kExitRefused);
    case Outcome::disabled:
        say("user " + printable(user) + " is disabled; 'kestro-otpd enable' allows it again");
        return out.finish(kExitRefused);
    default:
        break;
    }
    // Reached by the outcomes without a case of their own. The number shown is the range in force,
    // from the option or from the rules.
    say("no two consecutive steps within " + std::to_string(settings.resync_range) +
        " of the current one have these passcodes");
    return out.finish(kExitRefused);
}

} // namespace otpd

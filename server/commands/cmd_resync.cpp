// `kestro-otpd resync`: find a drifted token's clock from two consecutive passcodes.
#include "cli/output.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/names.h"
#include "protocol/text.h"
#include "service/server.h"
#include "verify/user_checks.h"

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
    hide_from_process_list(argc, argv, args->positionals[2]);
    policy::Settings settings;
    if (auto text = args->maybe("range")) {
        auto range = parse_number(*text, 1, 10000);
        if (!range) {
            return usage_error(usage, "--range must be 1 to 10000");
        }
        settings.resync_range = static_cast<int>(*range);
    }
    std::int64_t now = 0;
    DatabaseOptions db_options;
    if (auto failed = read_time_and_database(*args, usage, now, db_options)) {
        return *failed;
    }
    const std::string& user = args->positionals[0];
    kestro::Secret first = std::move(args->positionals[1]);
    kestro::Secret second = std::move(args->positionals[2]);

    std::string error;
    auto db = Database::open(db_options, false, output_log(), error);
    if (!db) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    ResyncResult result =
        resync_passcodes(*db, user, first.text(), second.text(), settings, now, error);
    const policy::ResyncDecision& decision = result.decision;
    Lookup found = result.found;
    first.Clear();
    second.Clear();
    Output& out = Output::get();
    if (found == Lookup::missing) {
        out.field("user", user);
        out.field("outcome", name_of(Outcome::unknown_user));
        say("no user " + printable(user));
    } else if (found != Lookup::found) {
        say(error);
    }
    if (found != Lookup::found) {
        return out.finish(kExitRefused);
    }
    const Outcome word = outcome_word(decision.outcome);
    out.field("user", user);
    out.field("outcome", name_of(word));
    switch (decision.outcome) {
    case policy::ResyncOutcome::synced:
        audit({.event = AuditKind::resync,
               .user = user,
               .outcome = word,
               .drift = decision.next.drift});
        out.field("drift", decision.next.drift);
        out.line("resynchronised " + printable(user) + ": drift " +
                 std::to_string(decision.next.drift) + " steps");
        return out.finish(kExitOk);
    case policy::ResyncOutcome::not_registered:
        audit({.event = AuditKind::resync, .user = user, .outcome = word});
        say("user " + printable(user) + " has not registered a token yet");
        return out.finish(kExitRefused);
    case policy::ResyncOutcome::not_found:
        break;
    }
    audit({.event = AuditKind::resync, .user = user, .outcome = word});
    say("no two consecutive steps within " + std::to_string(settings.resync_range) +
        " of the current one have these passcodes");
    return out.finish(kExitRefused);
}

} // namespace otpd

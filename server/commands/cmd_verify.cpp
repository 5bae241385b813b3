// `kestro-otpd verify`: check a passcode the way the token computes it, once.
#include "cli/output.h"
#include "cli/user_time.h"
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

// kDatabaseUsage and kRulesUsage are pointers to literals in another source file. They are set
// before any dynamic initialisation runs, so this string can be joined from them at start-up.
const std::string kUsage =
    std::string(
        "usage: kestro-otpd verify --db FILE USER PASSCODE [options]\n"
        "\n"
        "Checks PASSCODE against USER's registered token for the time step of the current\n"
        "time moved by the token's drift (the offset of its last accepted passcode), and N\n"
        "steps either side of it, and of the current time itself. A passcode of a step more\n"
        "than --max-drift from the current time is refused as out of range. A passcode of\n"
        "the last accepted step or an earlier one is refused as replayed. After\n"
        "--max-failures failures in a row the user is locked: no passcode is checked until\n"
        "the lock ends ('kestro-otpd unlock USER' ends it at once).\n"
        "\n") +
    kDatabaseUsage + kRulesUsage +
    "  --time UNIXSECONDS   check at this time instead of the clock\n"
    "\n"
    "Only registered users (whose token has received its seed) have passcodes.\n"
    "Exit codes: 0 accepted, 1 refused (or no such user), 2 usage error, 3 replayed,\n"
    "4 locked.\n";

} // namespace

// The steps run in a fixed order: arguments, decision, audit record, then output. No field is
// written before the audit record is, and each early return passes on an exit code whose reason
// has already been said.
int run_verify(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"time", true}}, Rules::policy);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    // Both positionals are indexed below without another check, so exactly two must be present
    // from here on.
    if (!args->has("db") || args->positionals.size() != 2) {
        return usage_error(usage, "verify needs --db FILE, USER and PASSCODE");
    }
    // The audit log or the database may keep the command waiting.
    hide_from_process_list(argc, argv, args->positionals[1]);
    // On failure read_user_command has already reported the reason. The value it returns is the
    // exit code: a usage error for a bad rule or time, a refusal for database options.
    UserCommand command;
    if (auto failed = read_user_command(*args, usage, command)) {
        return *failed;
    }
    const std::int64_t now = command.now;
    const std::string& user = args->positionals[0];
    // The argument's text is moved out, so positionals[1] must not be read after this line.
    kestro::Secret passcode = std::move(args->positionals[1]);
    // The job keeps its own copy, wiped once it is decided.
    VerifyJob job(user, passcode.text(), now);
    // Cleared before the database is opened, which may take a while. The job's own copy is wiped
    // by decide_on_database, whether or not a decision was reached.
    passcode.Clear();
    auto db = decide_on_database(command.database, job, command.rules);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    // The line the API writes for the same decision, without a peer.
    const AuditEvent line = *job.audit_line({});
    Output& out = Output::get();
    // This comes before the first field, so when the log cannot take the record the caller learns
    // no outcome, and even an accepted passcode ends as a refusal.
    if (!audit(line, *db)) {
        return out.finish(kExitRefused);
    }
    // An unknown user is audited like any other, then stops here, before the user state below is
    // read.
    const bool exists = describe_job(user, job);
    if (!exists) {
        return out.finish(kExitRefused);
    }
    const policy::UserState& state = job.decision.next;
    // Written ahead of the switch so that every outcome of an existing user carries the count.
    out.field("failures", state.failures);
    switch (job.outcome()) {
    case Outcome::ok:
        out.field("drift", state.drift);
        out.line("passcode accepted");
        return out.finish(kExitOk);
    case Outcome::replayed:
        out.line("passcode replayed");
        say("this passcode, or a later one, has been accepted already");
        return out.finish(kExitReplayed);
    case Outcome::locked:
        out.field("lockedUntil", state.locked_until);
        out.line("passcode not checked: user locked");
        say("user " + printable(user) + " is locked until " + utc_text(state.locked_until) +
            " after " + std::to_string(state.failures) + " failures; 'kestro-otpd unlock' ends it");
        return out.finish(kExitLocked);
    case Outcome::not_registered:
        say("user " + printable(user) + " has not registered a token yet");
        return out.finish(kExitRefused);
    case Outcome::disabled:
        say("user " + printable(user) + " is disabled; 'kestro-otpd enable' allows it again");
        return out.finish(kExitRefused);
    case Outcome::out_of_range:
        out.refusal("passcode refused: out of range");
        // With the server's clock at step 1000 and a passcode of step 1012, this reports 12 steps.
        say("the passcode is " + std::to_string(job.decision.counter - job.clock_counter) +
            " steps from the server's clock, beyond --max-drift; if the token's clock is that "
            "far off, 'kestro-otpd resync' takes two of its passcodes in a row");
        return out.finish(kExitRefused);
    // Outcomes without a case of their own share the plain refusal after the switch.
    default:
        break;
    }
    // A refused attempt can leave the user locked, and the end of that lock is then reported too.
    // The exit code stays that of a refusal, since kExitLocked is kept for passcodes that were not
    // checked. A lock ending exactly at `now` counts as over.
    if (state.locked_until > now) {
        out.field("lockedUntil", state.locked_until);
    }
    out.refusal("passcode refused");
    return out.finish(kExitRefused);
}

} // namespace otpd

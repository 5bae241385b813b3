// `kestro-otpd show`: a user's token information and state, never the seed or the code.
#include "cli/output.h"
#include "cli/user_time.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/cp949.h"
#include "protocol/env_info.h"
#include "protocol/text.h"
#include "service/server.h"

#include <ctime>
#include <string>

namespace otpd {

namespace {

const std::string kUsage =
    std::string("usage: kestro-otpd show --db FILE USER [options]\n"
                "\n"
                "Prints USER's token information record, registration state, failure count,\n"
                "lock and drift. --retry-seconds says how long a used code may register\n"
                "again (default 600), as for 'serve'.\n"
                "\n") +
    kDatabaseUsage +
    "  --retry-seconds S    as for 'serve'\n"
    "  --time UNIXSECONDS   tell the state at this time instead of the clock\n"
    "Exit codes: 0 shown, 1 no such user (or the key does not open the database), 2 usage\n"
    "error.\n";

std::string signed_steps(std::int64_t steps) {
    return (steps > 0 ? "+" : "") + std::to_string(steps);
}

} // namespace

int run_show(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"retry-seconds", true}, {"time", true}}, Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 1) {
        return usage_error(usage, "show needs --db FILE and USER");
    }
    UserCommand command;
    if (auto failed = read_user_command(*args, usage, command)) {
        return *failed;
    }
    const policy::Settings& settings = command.rules;
    const std::int64_t now = command.now;
    const std::string& user = args->positionals[0];
    std::string error;
    auto db = Database::open(command.database, false, output_log(), error);
    StoredUser record;
    if (!db || !db->find_user(user, record, error)) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    // The record must open under the key too, so that a copied database with a stray key is
    // refused here as it would be by 'verify'.
    Seed seed;
    bool opens = db->unseal(user, record, seed, error);
    seed.Clear();
    if (!opens) {
        say(error);
        return Output::get().finish(kExitRefused);
    }

    const EnvInfo& info = record.env_info;
    const policy::UserState& state = record.state;
    std::string raw(info.begin(), info.end());
    std::string label = env_info_label(info);
    std::string registration;
    std::string registration_key;
    if (!state.registered_at) {
        registration = "waiting for registration";
        registration_key = "waiting";
    } else if (policy::repeatable(state, settings, now)) {
        registration = "registered " + utc_text(*state.registered_at) +
                       "; the code may register again until " +
                       utc_text(*state.registered_at + settings.retry_seconds) +
                       " (no passcode verified yet)";
        registration_key = "repeatable";
    } else {
        registration =
            "registered " + utc_text(*state.registered_at) + " (authorization code used)";
        registration_key = "used";
    }
    bool is_locked = policy::locked(state, now);

    Output& out = Output::get();
    out.field("user", user);
    out.field("label", label);
    out.field("step", env_info_step_seconds(info));
    out.field("digits", env_info_digits(info));
    out.field("second", env_info_two_digit(info, 16));
    out.field("date", raw.substr(18, 8));
    out.field("enrolledAt", record.enrolled_at);
    out.field("registration", registration_key);
    if (state.registered_at) {
        out.field("registeredAt", *state.registered_at);
    }
    out.field("failures", state.failures);
    out.field("locked", is_locked);
    if (is_locked) {
        out.field("lockedUntil", state.locked_until);
    }
    out.field("drift", state.drift);
    if (state.last_counter) {
        out.field("lastCounter", *state.last_counter);
    }

    out.line("user:       " + printable(user));
    out.line("env info:   \"" + printable(cp949_to_utf8(raw).value_or(raw)) + "\"");
    out.line("label:      \"" + printable(label) + "\"");
    out.line("time step:  " + std::to_string(env_info_step_seconds(info)) + " s");
    out.line("digits:     " + std::to_string(env_info_digits(info)));
    out.line("second:     " + std::to_string(env_info_two_digit(info, 16)));
    out.line("date:       " + printable(raw.substr(18, 8)));
    out.line("enrolled:   " + utc_text(record.enrolled_at));
    out.line("state:      " + registration);
    out.line("failures:   " + std::to_string(state.failures) + " in a row");
    out.line(is_locked ? "lock:       locked until " + utc_text(state.locked_until) +
                             " ('kestro-otpd unlock' ends it)"
                       : std::string("lock:       none"));
    out.line("drift:      " + signed_steps(state.drift) + " steps");
    if (state.last_counter) {
        out.line("last step:  " + std::to_string(*state.last_counter) +
                 " (its passcode and earlier ones are refused as replayed)");
    }
    return out.finish(kExitOk);
}

} // namespace otpd

// `kestro-otpd show`: a user's token information and state, never the seed or the code.
#include "args.h"
#include "commands.h"
#include "env_info.h"
#include "store_access.h"
#include "text.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace otpd {

namespace {

constexpr const char* kUsage = "usage: kestro-otpd show --db FILE USER\n"
                               "\n"
                               "Prints USER's token information record and registration state.\n"
                               "Exit codes: 0 shown, 1 no such user, 2 usage error.\n";

constexpr OptionSpec kOptions[] = {{"db", true}};

// Formats seconds since 1970 in UTC whatever the machine's time zone, so 0 gives "1970-01-01
// 00:00:00 UTC". That is 23 characters and a terminator, which fit the 32-byte buffer for
// four-digit years.
std::string utc(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

} // namespace

// Text from the command line or the record passes through printable before it is printed; a new
// text field should do the same.
int run_show(int argc, char** argv) {
    int exit_code = kExitOk;
    auto args = parse_command(argc, argv, kOptions, kUsage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 1) {
        return usage_error(kUsage, "show needs --db FILE and USER");
    }
    const std::string& user = args->positionals[0];
    auto store = open_store(args->get("db"), false);
    UserRecord record;
    // The store is tested first because find_user gets it dereferenced.
    if (!store || !find_user(*store, user, record)) {
        return kExitRefused;
    }
    const EnvInfo& info = record.env_info;
    // A string copy of the whole record, so that it can be printed at full length and cut with
    // substr below.
    std::string raw(info.begin(), info.end());
    std::printf("user:       %s\n", printable(user).c_str());
    std::printf("env info:   \"%s\"\n", printable(raw).c_str());
    // The label is the first 12 bytes of the record, trimmed.
    std::printf("label:      \"%s\"\n", printable(trim_field(info.data(), 12)).c_str());
    std::printf("time step:  %d s\n", env_info_step_seconds(info));
    std::printf("digits:     %d\n", env_info_digits(info));
    std::printf("second:     %d\n", env_info_two_digit(info, 16));
    // Takes bytes 18 to 25 of the record; substr needs at least 18 bytes to be there, or it
    // throws.
    std::printf("date:       %s\n", printable(raw.substr(18, 8)).c_str());
    std::printf("enrolled:   %s\n", utc(record.enrolled_at).c_str());
    // registered_at stays empty until a token has registered, so its presence is the state itself
    // and its value the time.
    if (record.registered_at) {
        std::printf("state:      registered %s (authorization code used)\n",
                    utc(*record.registered_at).c_str());
    } else {
        std::printf("state:      waiting for registration\n");
    }
    return kExitOk;
}

} // namespace otpd

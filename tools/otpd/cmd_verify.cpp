// `kestro-otpd verify`: check a passcode the way the token computes it.
#include "args.h"
#include "commands.h"
#include "passcode.h"
#include "store_access.h"
#include "text.h"

#include <cstdio>
#include <ctime>

namespace otpd {

namespace {

constexpr const char* kUsage =
    "usage: kestro-otpd verify --db FILE USER PASSCODE [--window N] [--time UNIXSECONDS]\n"
    "\n"
    "Checks PASSCODE against the passcode of USER's registered token for the time step of\n"
    "the current time, and N steps either side of it.\n"
    "\n"
    "  --db FILE            user database\n"
    "  --window N           time steps accepted before and after the current one\n"
    "                       (0 to 100, default 1)\n"
    "  --time UNIXSECONDS   check at this time instead of the clock\n"
    "\n"
    "Only registered users (whose token has received its seed) have passcodes.\n"
    "Exit codes: 0 accepted, 1 refused (or no such user), 2 usage error.\n";

constexpr OptionSpec kOptions[] = {{"db", true}, {"window", true}, {"time", true}};

} // namespace

// Compares against the stored record directly and does not go through the Verifier of the HTTP
// API, so the outcomes "replayed" and "locked" do not arise here.
int run_verify(int argc, char** argv) {
    int exit_code = kExitOk;
    auto args = parse_command(argc, argv, kOptions, kUsage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 2) {
        return usage_error(kUsage, "verify needs --db FILE, USER and PASSCODE");
    }
    // Counted in time steps, not seconds: 0 accepts the current step alone, 1 accepts three steps
    // and 100 accepts 201.
    auto window = parse_number(args->get("window", "1"), 0, 100);
    if (!window) {
        return usage_error(kUsage, "--window must be 0 to 100");
    }
    // The clock is only the starting value; --time replaces it, which allows a check to be
    // repeated for a fixed moment.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (args->has("time")) {
        // The upper bound is the largest unsigned 32-bit number, 4294967295; negative times are
        // out of range as well.
        auto at = parse_number(args->get("time"), 0, 0xFFFFFFFFLL);
        if (!at) {
            return usage_error(kUsage, "--time must be a number of seconds since 1970");
        }
        now = *at;
    }
    const std::string& user = args->positionals[0];
    const std::string& passcode = args->positionals[1];

    auto store = open_store(args->get("db"), false);
    UserRecord record;
    if (!store || !find_user(*store, user, record)) {
        return kExitRefused;
    }
    // An enrolled user already has a seed in the record, but no token holds it before
    // registration, so there is no passcode to compare with.
    if (!record.registered_at) {
        std::fprintf(stderr, "kestro-otpd: user %s has not registered a token yet\n",
                     printable(user).c_str());
        return kExitRefused;
    }
    // A refused passcode shares exit code 1 with an unknown or unregistered user; the line on
    // stdout is what shows that a comparison took place.
    if (passcode_accepted(record.seed, record.env_info, passcode, now, static_cast<int>(*window))) {
        std::printf("passcode accepted\n");
        return kExitOk;
    }
    std::printf("passcode refused\n");
    return kExitRefused;
}

} // namespace otpd

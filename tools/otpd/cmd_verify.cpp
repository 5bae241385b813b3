// `kestro-otpd verify`: check a passcode the way the token computes it.
#include "args.h"
#include "commands.h"
#include "passcode.h"
#include "text.h"
#include "user_store.h"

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

int run_verify(int argc, char** argv) {
    std::string error;
    auto args = parse_args(argc, argv, 2, kOptions, error);
    if (!args) {
        return usage_error(kUsage, error);
    }
    if (args->help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!args->has("db") || args->positionals.size() != 2) {
        return usage_error(kUsage, "verify needs --db FILE, USER and PASSCODE");
    }
    auto window = parse_number(args->get("window", "1"), 0, 100);
    if (!window) {
        return usage_error(kUsage, "--window must be 0 to 100");
    }
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (args->has("time")) {
        auto at = parse_number(args->get("time"), 0, 0xFFFFFFFFLL);
        if (!at) {
            return usage_error(kUsage, "--time must be a number of seconds since 1970");
        }
        now = *at;
    }
    const std::string& user = args->positionals[0];
    const std::string& passcode = args->positionals[1];

    auto store = UserStore::open(args->get("db"), false, error);
    if (!store) {
        std::fprintf(stderr, "kestro-otpd: %s\n", error.c_str());
        return kExitRefused;
    }
    UserRecord record;
    switch (store->find(user, record)) {
    case Lookup::failed:
        std::fprintf(stderr, "kestro-otpd: database: %s\n", store->last_error().c_str());
        return kExitRefused;
    case Lookup::missing:
        std::fprintf(stderr, "kestro-otpd: no user %s\n", printable(user).c_str());
        return kExitRefused;
    case Lookup::found:
        break;
    }
    if (!record.registered_at) {
        std::fprintf(stderr, "kestro-otpd: user %s has not registered a token yet\n",
                     printable(user).c_str());
        return kExitRefused;
    }
    if (passcode_accepted(record.seed, record.env_info, passcode, now, static_cast<int>(*window))) {
        std::printf("passcode accepted\n");
        return kExitOk;
    }
    std::printf("passcode refused\n");
    return kExitRefused;
}

} // namespace otpd

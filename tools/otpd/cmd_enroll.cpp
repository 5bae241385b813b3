// `kestro-otpd enroll`: a new user, a random seed and a one-time authorization code.
#include "args.h"
#include "auth_code.h"
#include "commands.h"
#include "env_info.h"
#include "store_access.h"
#include "text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace otpd {

namespace {

constexpr const char* kUsage =
    "usage: kestro-otpd enroll --db FILE USER AUTHCODE [options]\n"
    "\n"
    "Creates USER with a random 20-byte seed and the token information below. AUTHCODE is\n"
    "the one-time authorization code the user gives to the token's registration; only a\n"
    "salted hash of it is stored. Give - as AUTHCODE to read it from the first line of\n"
    "standard input, which keeps it out of the process list.\n"
    "\n"
    "  --db FILE          user database (created with mode 0600 when missing)\n"
    "  --label TEXT       token label, at most 12 bytes (default Kestro)\n"
    "  --step 30|15|60    time step in seconds (default 30)\n"
    "  --digits 6|7|8     passcode length (default 6)\n"
    "  --second NN        the record's second number, 0 to 99 (default 0)\n"
    "  --date YYYYMMDD    the record's date (default today, local time)\n"
    "  --replace          enroll an existing user again: new seed, new code, not registered\n"
    "\n"
    "USER is 1 to 32 bytes and AUTHCODE 1 to 10 bytes; neither may hold control characters\n"
    "or end with a space, since the token sends both space-filled.\n"
    "Exit codes: 0 enrolled, 1 user exists or database error, 2 usage error.\n";

constexpr OptionSpec kOptions[] = {{"db", true},      {"label", true},  {"step", true},
                                   {"digits", true},  {"second", true}, {"date", true},
                                   {"replace", false}};

bool valid_field(const std::string& text, std::size_t width) {
    return !text.empty() && text.size() <= width && !has_control_bytes(text) && text.back() != ' ';
}

// Wipes the code whichever way the command ends.
struct CodeText {
    std::string text;
    // OPENSSL_cleanse is used because the compiler may drop an ordinary overwrite of memory that
    // is about to be freed.
    ~CodeText() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

int run_enroll(int argc, char** argv) {
    int exit_code = kExitOk;
    auto args = parse_command(argc, argv, kOptions, kUsage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || args->positionals.size() != 2) {
        return usage_error(kUsage, "enroll needs --db FILE, USER and AUTHCODE");
    }
    const std::string& user = args->positionals[0];
    CodeText code{args->positionals[1]};
    OPENSSL_cleanse(args->positionals[1].data(), args->positionals[1].size());
    if (code.text == "-") {
        code.text.clear();
        std::getline(std::cin, code.text);
        while (!code.text.empty() && (code.text.back() == '\n' || code.text.back() == '\r')) {
            code.text.pop_back();
        }
    }
    if (!valid_field(user, 32)) {
        return usage_error(kUsage, "USER must be 1 to 32 bytes of text, not ending in a space");
    }
    if (!valid_field(code.text, 10)) {
        return usage_error(kUsage, "AUTHCODE must be 1 to 10 bytes of text, not ending in a space");
    }

    EnvInfoFields fields{args->get("label", "Kestro"), 30, 6, 0, today_yyyymmdd()};
    if (args->has("step")) {
        auto step = parse_number(args->get("step"), 15, 60);
        if (!step || (*step != 15 && *step != 30 && *step != 60)) {
            return usage_error(kUsage, "--step must be 30, 15 or 60");
        }
        fields.step_seconds = static_cast<int>(*step);
    }
    if (args->has("digits")) {
        auto digits = parse_number(args->get("digits"), 6, 8);
        if (!digits) {
            return usage_error(kUsage, "--digits must be 6, 7 or 8");
        }
        fields.digits = static_cast<int>(*digits);
    }
    if (args->has("second")) {
        auto second = parse_number(args->get("second"), 0, 99);
        if (!second) {
            return usage_error(kUsage, "--second must be 0 to 99");
        }
        fields.second_number = static_cast<int>(*second);
    }
    if (args->has("date")) {
        fields.date = args->get("date");
    }
    std::string error;
    auto env_info = make_env_info(fields, error);
    if (!env_info) {
        return usage_error(kUsage, error);
    }

    AuthCodeHash code_hash;
    UserRecord fresh;
    if (!hash_auth_code(code.text, code_hash) ||
        RAND_bytes(fresh.seed.data(), static_cast<int>(fresh.seed.size())) != 1) {
        std::fprintf(stderr, "kestro-otpd: the random source failed\n");
        return kExitRefused;
    }
    auto store = open_store(args->get("db"), true);
    if (!store) {
        return kExitRefused;
    }
    switch (store->add(user, code_hash, fresh.seed, *env_info,
                       static_cast<std::int64_t>(std::time(nullptr)), args->has("replace"))) {
    case AddOutcome::added:
        std::printf("enrolled %s\n", printable(user).c_str());
        return kExitOk;
    case AddOutcome::exists:
        std::fprintf(stderr, "kestro-otpd: user %s exists already (use --replace)\n",
                     printable(user).c_str());
        return kExitRefused;
    case AddOutcome::failed:
        break;
    }
    report_store_error(*store);
    return kExitRefused;
}

} // namespace otpd

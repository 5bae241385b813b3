// `kestro-otpd enroll`: a new user, a random seed and a one-time authorization code.
#include "cli/output.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/enrolment.h"
#include "protocol/env_info.h"
#include "protocol/text.h"
#include "service/server.h"

#include <kestro/common/secret.h>

#include <iostream>

namespace otpd {

namespace {

const std::string kUsage =
    std::string(
        "usage: kestro-otpd enroll --db FILE USER [AUTHCODE] [options]\n"
        "\n"
        "Creates USER with a random 20-byte seed, sealed under the server key, and the token\n"
        "information below. AUTHCODE is the one-time authorization code the user gives to the\n"
        "token's registration; only a salted hash of it is stored. Give - as AUTHCODE to read\n"
        "it from the first line of standard input, which keeps it out of the process list.\n"
        "Without AUTHCODE a random 10-character code is made and printed, this once.\n"
        "A new database gets a new server key (see --key-file).\n"
        "\n") +
    kDatabaseUsage +
    "  --label TEXT         token label, at most 12 bytes (default Kestro)\n"
    "  --step 30|15|60      time step in seconds (default 30)\n"
    "  --digits 6|7|8       passcode length (default 6)\n"
    "  --second NN          the record's second number, 0 to 99 (default 0)\n"
    "  --date YYYYMMDD      the record's date (default today, local time)\n"
    "  --replace            enroll an existing user again: new seed, new code, not\n"
    "                       registered, no lock\n"
    "  --allow-short-code   accept an AUTHCODE under 8 bytes in code page 949 (8 ASCII\n"
    "                       characters or 4 Hangul)\n"
    "\n"
    "The token sends USER, AUTHCODE and the label in code page 949: each must be written in\n"
    "it, and then be 1 to 32 bytes (USER), at most 10 bytes (AUTHCODE) and at most 12 bytes\n"
    "(the label); none may hold control characters, and USER and AUTHCODE may not end with\n"
    "a space, since the token sends both space-filled.\n"
    "Exit codes: 0 enrolled, 1 user exists or database error, 2 usage error.\n";

} // namespace

// Checks every argument first and touches the database last, so a usage error creates or changes
// nothing there. The code comes from one of three places, made here, the command line or standard
// input, and passes the same length checks from each before db->enroll sees it.
int run_enroll(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"label", true},
                                    {"step", true},
                                    {"digits", true},
                                    {"second", true},
                                    {"date", true},
                                    {"replace", false},
                                    {"allow-short-code", false}},
                                   Rules::none);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    // One positional means a code is to be made, two that it was given; the size check also keeps
    // the [0] and [1] accesses below in range.
    if (!args->has("db") || args->positionals.empty() || args->positionals.size() > 2) {
        return usage_error(usage, "enroll needs --db FILE, USER and AUTHCODE");
    }
    // A reference into args, still good below because only positionals[1] is moved from.
    const std::string& user = args->positionals[0];
    kestro::Secret code;
    // Also decides at the end whether the code is printed: one that the caller supplied is never
    // echoed.
    bool made = args->positionals.size() == 1;
    if (made) {
        if (!make_auth_code(code)) {
            say("the random source failed");
            return Output::get().finish(kExitRefused);
        }
    } else {
        // The audit log or the database may keep the command waiting.
        if (args->positionals[1] != "-") {
            hide_from_process_list(argc, argv, args->positionals[1]);
        }
        code = std::move(args->positionals[1]);
    }
    // The "-" was a marker, not a code, and is cleared before the line takes its place. At end of
    // input getline leaves the text empty, which then goes on to the checks below.
    if (code.text() == "-") {
        code.Clear();
        // Room for a long line while it is empty: growing would give back copies of its start.
        code.text().reserve(1024);
        std::getline(std::cin, code.text());
        // getline has already dropped the newline, so this is what removes the carriage return of
        // a CRLF line: "abcd1234\r" becomes the 8 characters typed. Left in, it would count as
        // part of the code.
        while (!code.text().empty() && (code.text().back() == '\n' || code.text().back() == '\r')) {
            code.text().pop_back();
        }
    }
    std::string error;
    // Used as a check only: enroll below gets USER as typed, not the converted form.
    if (!wire_field("USER", user, kUserFieldBytes, true, error)) {
        return usage_error(usage, error);
    }
    {
        auto wire_code = wire_field("AUTHCODE", code.text(), kCodeFieldBytes, true, error);
        if (!wire_code) {
            return usage_error(usage, error);
        }
        // Counted as sent: 8 ASCII characters, or 4 Hangul syllables, which carry more each.
        bool short_code = wire_code->text().size() < kMinCodeBytes;
        // The converted copy has served once its length is known; the flag is taken first because
        // reset() ends the copy's life.
        wire_code.reset();
        // Four Hangul syllables pass at two bytes each, 4 x 2 = 8, while "abc123" with its 6 bytes
        // is refused without the flag.
        if (short_code && !args->has("allow-short-code")) {
            return usage_error(usage,
                               "AUTHCODE must be at least 8 bytes in code page 949 (8 ASCII "
                               "characters or 4 Hangul); give --allow-short-code to accept it, "
                               "or leave it out for a random one");
        }
    }
    auto label =
        wire_field("the label", args->get("label", kDefaultLabel), kLabelFieldBytes, false, error);
    if (!label) {
        return usage_error(usage, error);
    }

    // Starts from the defaults, so that each option below overrides one field and the rest stand.
    // The label goes in as converted by wire_field, unlike USER and the code.
    EnvInfoFields fields = default_env_info_fields(label->text());
    if (args->has("step")) {
        auto step = parse_number(args->get("step"), 15, 60);
        // The range alone would let 45 through; the list is what admits a step. !step is tested
        // first, as an empty optional may not be dereferenced.
        if (!step || (*step != 15 && *step != 30 && *step != 60)) {
            return usage_error(usage, "--step must be 30, 15 or 60");
        }
        fields.step_seconds = static_cast<int>(*step);
    }
    if (args->has("digits")) {
        auto digits = parse_number(args->get("digits"), 6, 8);
        if (!digits) {
            return usage_error(usage, "--digits must be 6, 7 or 8");
        }
        fields.digits = static_cast<int>(*digits);
    }
    if (args->has("second")) {
        auto second = parse_number(args->get("second"), 0, 99);
        if (!second) {
            return usage_error(usage, "--second must be 0 to 99");
        }
        fields.second_number = static_cast<int>(*second);
    }
    if (args->has("date")) {
        // Taken as typed; if make_env_info turns the fields down, its message ends the command as
        // a usage error.
        fields.date = args->get("date");
    }
    auto env_info = make_env_info(fields, error);
    if (!env_info) {
        return usage_error(usage, error);
    }
    auto db = open_database(*args, true);
    if (!db) {
        return Output::get().finish(kExitRefused);
    }
    Output& out = Output::get();
    // Each outcome leaves its own way: added returns 0, exists returns 1 with a hint at --replace,
    // and failed breaks out of the switch to report `error`.
    switch (db->enroll(user, code.text(), *env_info, args->has("replace"), error)) {
    case AddOutcome::added:
        // Enrolled all the same, whether its record went in or not (the log has said so):
        // the authorization code is shown only now.
        write_audit(
            AuditEvent{.event = AuditKind::enroll,
                       .user = user,
                       .outcome = args->has("replace") ? Outcome::replaced : Outcome::enrolled},
            *db);
        out.field("user", user);
        out.line("enrolled " + printable(user));
        if (made) {
            // Shown this once: only its hash is kept.
            out.field("authorizationCode", code.text());
            out.line("authorization code: " + code.text());
        }
        return out.finish(kExitOk);
    case AddOutcome::exists:
        say("user " + printable(user) + " exists already (use --replace)");
        return out.finish(kExitRefused);
    case AddOutcome::failed:
        break;
    }
    say(error);
    return out.finish(kExitRefused);
}

} // namespace otpd

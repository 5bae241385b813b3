// kestro-otpd: the reference OTP registration server for Kestro tokens.
#include "cli/args.h"
#include "cli/output.h"
#include "commands/commands.h"

#include <cstdio>
#include <cstring>

namespace {

// Written by hand, apart from kCommands: a command added to the table must be described here too.
constexpr const char* kUsage =
    "usage: kestro-otpd COMMAND [OPTIONS]\n"
    "\n"
    "The reference OTP registration server for Kestro tokens.\n"
    "\n"
    "commands:\n"
    "  enroll   create a user with a fresh seed and a one-time authorization code\n"
    "  serve    answer token registrations on a TCP port\n"
    "  verify   check a passcode of a registered user\n"
    "  show     print a user's token information and state\n"
    "  unlock   end a user's lock after too many failures\n"
    "  resync   find a drifted token's clock from two consecutive passcodes\n"
    "  list     list the users and their state\n"
    "  disable  refuse a user everywhere until enabled\n"
    "  enable   end a user's disabling\n"
    "  delete   delete a user\n"
    "  audit    print the audit records kept in the database\n"
    "\n"
    "Run 'kestro-otpd COMMAND --help' for the options of a command. Every command takes\n"
    "--json (one JSON object on stdout). 'kestro-otpd --version' prints the version.\n"
    "Exit codes: 0 ok, 1 refused or failed, 2 usage error; verify also 3 replayed, 4 locked.\n";

struct Command {
    const char* name;
    int (*run)(int, char**);
};

// Both running a command and "help COMMAND" search this table, so one entry serves both.
// "--version" is an entry like the others and needs no branch in main.
constexpr Command kCommands[] = {
    {"enroll", otpd::run_enroll}, {"serve", otpd::run_serve},   {"verify", otpd::run_verify},
    {"show", otpd::run_show},     {"unlock", otpd::run_unlock}, {"resync", otpd::run_resync},
    {"list", otpd::run_list},     {"delete", otpd::run_delete}, {"disable", otpd::run_disable},
    {"enable", otpd::run_enable}, {"audit", otpd::run_audit},   {"--version", otpd::run_version},
};

} // namespace

int main(int argc, char** argv) {
    // "kestro-otpd --json COMMAND ..." is "kestro-otpd COMMAND --json ...".
    if (argc > 2 && std::strcmp(argv[1], "--json") == 0) {
        // The flag is stored in the shared Output, then dropped by moving argv on by one.
        // "kestro-otpd --json verify --db F" goes from argc 5 to 4, and argv[1] is "verify" as in
        // the usual form. "--json" with nothing after it is not shifted and ends as an unknown
        // command.
        otpd::Output::get().set_json(true);
        ++argv;
        --argc;
    }
    if (argc < 2) {
        return otpd::usage_error(kUsage, "a command is missing");
    }
    const char* command = argv[1];
    // A bare "help" prints the general usage; with a word after it, the branch below takes over.
    // Help that was asked for goes to stdout and exits with 0.
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        (std::strcmp(command, "help") == 0 && argc == 2)) {
        std::fputs(kUsage, stdout);
        return otpd::kExitOk;
    }
    if (std::strcmp(command, "help") == 0) {
        // "help COMMAND" is "COMMAND --help".
        if (argc > 3) {
            return otpd::usage_error(kUsage, "help takes one command");
        }
        // At this point argc is exactly 3, so argv[2] is there to compare.
        for (const auto& c : kCommands) {
            if (std::strcmp(argv[2], c.name) == 0) {
                // A writable array, because the commands take char** and a string literal is
                // const.
                char help_flag[] = "--help";
                // The list ends in a null pointer as main's own argv does, and the count of 3
                // passed on leaves it out.
                char* help_argv[] = {argv[0], argv[2], help_flag, nullptr};
                return c.run(3, help_argv);
            }
        }
        return otpd::usage_error(kUsage, std::string("unknown command '") + argv[2] + "'");
    }
    for (const auto& c : kCommands) {
        if (std::strcmp(command, c.name) == 0) {
            // The command gets the whole argument list, with its own name still at argv[1].
            return c.run(argc, argv);
        }
    }
    return otpd::usage_error(kUsage, std::string("unknown command '") + command + "'");
}

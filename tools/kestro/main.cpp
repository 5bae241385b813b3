// kestro: the token's command-line automation host. It activates KestroAgent.OTPLib by ProgID
// and calls its methods by name, as a script would.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "commands.h"

namespace {

// The first line must stay the usage line, as PrintUsageErrorJson cuts its hint from there. The
// command list is separate from kCommands, so a new command has to be added to both.
constexpr const char kUsage[] =
    "usage: kestro COMMAND [OPTIONS]\n"
    "\n"
    "The Kestro software token on the command line.\n"
    "\n"
    "commands:\n"
    "  regsvr      register (or --unregister) the token agent library\n"
    "  register    register the token with the OTP server (--id ID; the code is asked for)\n"
    "  set-pin     seal the registered seed under a key and a PIN\n"
    "  change-pin  change the PIN: the current PIN, then the new one\n"
    "  rebind-pin  seal the record again under the PIN in force (after a new registration)\n"
    "  match-pin   ask whether a PIN matches\n"
    "  passcode    print the current passcode\n"
    "  info        print the token information\n"
    "  ntp-time    print the time server's time\n"
    "  ntp-second  print the seconds of the time server's time\n"
    "  doctor      report what state the token is in and what to do next\n"
    "  protection-key  where the store's protection key is kept; move it (--to-keyring, "
    "--to-file)\n"
    "\n"
    "Every command takes --help and --json. PINs, keys and authorization codes are never taken\n"
    "from the command line: they are typed without echo, or read with --stdin or from a file.\n"
    "Exit codes: 0 success, 1 the token reported failure, 2 usage or activation error,\n"
    "3 the token store cannot be used (the message names the file and what to do).\n"
    "kestro --version prints the versions of kestro and of the agent library.\n";

// The function gets the whole command line, with its own name at argv[1], and its result becomes
// the exit code.
struct Command {
    const char* name;
    int (*run)(int, char**);
};

// Names are matched exactly, case included. "--version" is an ordinary entry, so it takes options
// like the other commands and also works as "kestro help --version".
constexpr Command kCommands[] = {
    {"regsvr", kestro::cli::RunRegsvr},        {"register", kestro::cli::RunRegister},
    {"set-pin", kestro::cli::RunSetPin},       {"change-pin", kestro::cli::RunChangePin},
    {"rebind-pin", kestro::cli::RunRebindPin}, {"match-pin", kestro::cli::RunMatchPin},
    {"passcode", kestro::cli::RunPasscode},    {"info", kestro::cli::RunInfo},
    {"ntp-time", kestro::cli::RunNtpTime},     {"ntp-second", kestro::cli::RunNtpSecond},
    {"doctor", kestro::cli::RunDoctor},        {"protection-key", kestro::cli::RunProtectionKey},
    {"--version", kestro::cli::RunVersion},
};

} // namespace

// Puts the command's name at argv[1], answers the general help itself, and otherwise hands the
// command line to the first matching entry of kCommands. The order matters: the --json swap must
// come before the name is read.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return kestro::cli::kExitUsage;
    }
    // "kestro --json CMD ..." is "kestro CMD --json ...".
    if (std::strcmp(argv[1], "--json") == 0 && argc > 2 && argv[2][0] != '-')
        std::swap(argv[1], argv[2]);
    // Read after the swap, so "kestro --json info" gives "info" here and leaves --json at index 2,
    // where PrepareCommand starts looking for options.
    const char* name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        std::fputs(kUsage, stdout);
        return kestro::cli::kExitOk;
    }
    if (std::strcmp(name, "help") == 0) {
        // Help that was asked for goes to stdout with exit code 0; the same text for a bare
        // "kestro" goes to stderr with code 2.
        if (argc < 3) {
            std::fputs(kUsage, stdout);
            return kestro::cli::kExitOk;
        }
        // "kestro help CMD" is "kestro CMD --help".
        char helpFlag[] = "--help";
        // "kestro help info" becomes "kestro info --help", so the command prints its own help
        // through PrepareCommand. Words after the command's name are dropped.
        char* args[] = {argv[0], argv[2], helpFlag, nullptr};
        argc = 3;
        argv = args;
        name = argv[1];
        for (const auto& command : kCommands)
            if (std::strcmp(name, command.name) == 0)
                return command.run(argc, argv);
    } else {
        for (const auto& command : kCommands)
            if (std::strcmp(name, command.name) == 0)
                return command.run(argc, argv);
    }
    // A lone "kestro --json" also ends here: with no word after it there is nothing to swap, and
    // the table has no such name.
    std::fprintf(stderr, "kestro: unknown command '%s'\n\n%s", name, kUsage);
    if (kestro::cli::JsonRequested(argc, argv, 1))
        kestro::cli::PrintUsageErrorJson(std::string("unknown command '") + name + "'", kUsage);
    return kestro::cli::kExitUsage;
}

// kestro-otpd: the reference OTP registration server for Kestro tokens.
#include "args.h"
#include "commands.h"

#include <cstdio>
#include <cstring>

namespace {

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
    "\n"
    "Run 'kestro-otpd COMMAND --help' for the options of a command.\n"
    "Exit codes: 0 ok, 1 refused or failed, 2 usage error.\n";

} // namespace

int main(int argc, char** argv) {
    // A missing command prints the usage on stderr and fails; help that was asked for goes to
    // stdout and succeeds, so it can be piped.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return otpd::kExitUsage;
    }
    const char* command = argv[1];
    // Looked for only in first place: "kestro-otpd serve --help" goes to run_serve and prints that
    // command's usage.
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        std::fputs(kUsage, stdout);
        return otpd::kExitOk;
    }
    if (std::strcmp(command, "enroll") == 0) {
        // argc and argv are passed on unshifted, so a command still finds its own name in argv[1].
        return otpd::run_enroll(argc, argv);
    }
    if (std::strcmp(command, "serve") == 0) {
        return otpd::run_serve(argc, argv);
    }
    if (std::strcmp(command, "verify") == 0) {
        return otpd::run_verify(argc, argv);
    }
    if (std::strcmp(command, "show") == 0) {
        return otpd::run_show(argc, argv);
    }
    // Names have to match exactly, so a shortened one such as "ver" ends up here.
    std::fprintf(stderr, "kestro-otpd: unknown command '%s'\n\n%s", command, kUsage);
    return otpd::kExitUsage;
}

// `kestro-otpd --version`: this program's version and the libraries it runs on.
#include "cli/args.h"
#include "cli/output.h"
#include "commands/commands.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

namespace otpd {

namespace {

constexpr const char* kUsage = "usage: kestro-otpd --version [--json]\n"
                               "\n"
                               "Prints kestro-otpd's version and those of OpenSSL and SQLite.\n";

} // namespace

int run_version(int argc, char** argv) {
    int exit_code = kExitOk;
    auto args = parse_command(argc, argv, {}, kUsage, exit_code);
    if (!args) {
        return exit_code;
    }
    // Stray words are a usage error rather than being ignored, so a mistyped command line does not
    // pass as a version query.
    if (!args->positionals.empty()) {
        return usage_error(kUsage, "--version takes no arguments");
    }
    Output& out = Output::get();
    out.field("kestro-otpd", KESTRO_VERSION);
    // OpenSSL and SQLite are asked at run time, so with shared libraries this shows what is
    // loaded, not what the headers said at build time.
    out.field("openssl", OpenSSL_version(OPENSSL_VERSION_STRING));
    out.field("sqlite", sqlite3_libversion());
    // Adjacent literals are joined here, so KESTRO_VERSION must be defined as a quoted string.
    out.line("kestro-otpd " KESTRO_VERSION);
    out.line(std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + ", SQLite " +
             sqlite3_libversion());
    return out.finish(kExitOk);
}

} // namespace otpd

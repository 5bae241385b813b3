/*
 * Gives the commands their shared opening step, which parses options and settles help and usage
 * errors before a command does its work, and works out the default library path from the running
 * program's location.
 */
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "kestro/platform/paths.h"

namespace kestro::cli {

int PrepareCommand(int argc, char** argv, const std::vector<OptionSpec>& specs,
                   std::size_t maxPositional, const char* help, ParsedOptions& options) {
    std::string why;
    // Options start at index 2 because argv[1] must be the command's name, which the messages
    // below also print.
    if (!ParseOptions(argc, argv, 2, specs, maxPositional, options, why)) {
        std::fprintf(stderr, "kestro %s: %s\n\n%s", argv[1], why.c_str(), help);
        if (JsonRequested(argc, argv, 2))
            PrintUsageErrorJson(std::string(argv[1]) + ": " + why, help);
        return kExitUsage;
    }
    if (options.Has("help")) {
        std::fputs(help, stdout);
        return kExitOk;
    }
    return -1;
}

void PrintUsageErrorJson(const std::string& error, const std::string& usage) {
    Report::Json out = Report::Json::object();
    out["ok"] = false;
    out["error"] = error;
    // Only the help text's first line becomes the hint, so that line has to be the usage line.
    out["hint"] = usage.substr(0, usage.find('\n'));
    std::printf("%s\n", Report::Dump(out).c_str());
}

std::string DefaultAgentLibrary() {
    std::filesystem::path program = platform::HostExecutablePath();
    // The path is tidied as text alone, so "bin/../lib" becomes "lib" without the disk being
    // consulted.
    return (program.parent_path() / KESTRO_RELATIVE_LIBDIR / "libKestroAgent.so")
        .lexically_normal()
        .string();
}

} // namespace kestro::cli

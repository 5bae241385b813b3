// The options of one command, read by CLI11. CLI11 does the reading; the messages stay the ones
// kestro has always printed, so scripts that match them keep working.
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstring>

namespace kestro::cli {
namespace {

// CLI11 names a value option "--name" and a flag "name" at the start of its messages.
bool MessageIsAbout(const std::string& message, const std::string& prefix) {
    return message.compare(0, prefix.size(), prefix) == 0;
}

std::string WhyFromParseError(const CLI::ParseError& error, const std::vector<OptionSpec>& specs) {
    const std::string message = error.what();
    for (const auto& spec : specs) {
        const std::string name = spec.name;
        if (spec.takesValue && MessageIsAbout(message, "--" + name + ":"))
            return "--" + name + " needs a value";
        if (!spec.takesValue && MessageIsAbout(message, name + " was given"))
            return "--" + name + " takes no value";
    }
    for (const char* flag : {"help", "json"})
        if (MessageIsAbout(message, std::string(flag) + " was given"))
            return std::string("--") + flag + " takes no value";
    return message;
}

} // namespace

bool JsonRequested(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
}

bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::size_t maxPositional, ParsedOptions& out, std::string& why) {
    CLI::App app;
    app.set_help_flag(); // each command prints its own help text
    app.allow_extras();  // unknown options are worded below, one at a time
    std::vector<std::pair<std::string, CLI::Option*>> options;
    for (const auto& spec : specs) {
        const std::string flag = std::string("--") + spec.name;
        CLI::Option* option =
            spec.takesValue
                ? app.add_option(flag)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                : app.add_flag(flag)->disable_flag_override();
        options.emplace_back(spec.name, option);
    }
    CLI::Option* help = app.add_flag("-h,--help")->disable_flag_override();
    CLI::Option* json = app.add_flag("--json")->disable_flag_override();
    std::vector<std::string> positional;
    app.add_option("arguments", positional)->expected(0, -1);

    std::vector<std::string> args; // CLI11 takes them last first
    for (int i = argc - 1; i >= first; --i)
        args.emplace_back(argv[i]);
    try {
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        why = WhyFromParseError(error, specs);
        return false;
    }
    for (const std::string& extra : app.remaining()) {
        if (extra == "--")
            continue;
        why = "unknown option " + extra.substr(0, extra.find('='));
        return false;
    }
    for (const auto& [name, option] : options) {
        if (option->count() == 0)
            continue;
        out.values[name] = option->results().empty() ? std::string() : option->results().back();
    }
    if (help->count() > 0)
        out.values["help"] = "";
    if (json->count() > 0)
        out.values["json"] = "";
    out.positional = std::move(positional);
    if (out.positional.size() > maxPositional && !out.Has("help")) {
        why = "unexpected argument '" + out.positional[maxPositional] + "'";
        return false;
    }
    return true;
}

} // namespace kestro::cli

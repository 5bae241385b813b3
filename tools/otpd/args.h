// Command-line parsing shared by the kestro-otpd commands.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace otpd {

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

struct OptionSpec {
    const char* name; // without the leading "--"
    bool takes_value;
};

struct ParsedArgs {
    std::map<std::string, std::string> values; // options with a value; a flag maps to ""
    std::vector<std::string> positionals;
    bool help = false;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
};

// Accepts "--name value", "--name=value", "--help"/"-h" and "--" (the rest are positionals).
// On a malformed command line returns nothing and sets `error`.
std::optional<ParsedArgs> parse_args(int argc, char** argv, int first,
                                     std::span<const OptionSpec> specs, std::string& error);

// A command's own arguments, from argv[2] on. Nothing when the command ends here: its --help
// printed (exit_code kExitOk) or its usage error reported (kExitUsage).
std::optional<ParsedArgs> parse_command(int argc, char** argv, std::span<const OptionSpec> specs,
                                        const char* usage, int& exit_code);

// Whole decimal number in [min, max]; nothing for anything else (junk, overflow, out of range).
std::optional<long long> parse_number(const std::string& text, long long min, long long max);

// Prints the message and the command's usage to stderr; returns kExitUsage.
int usage_error(const char* usage, const std::string& message);

} // namespace otpd

// Command-line parsing shared by the kestro-otpd commands (CLI11 underneath).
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
// verify only: the passcode was valid once and has been used (or an earlier one has).
constexpr int kExitReplayed = 3;
// verify and resync: the user is locked after too many failures.
constexpr int kExitLocked = 4;

struct OptionSpec {
    const char* name; // without the leading "--"
    bool takes_value;
};

// Any word of a command line may be a secret (a passcode, an authorization code): they are all
// wiped when the arguments go.
struct ParsedArgs {
    std::map<std::string, std::string> values; // options with a value; a flag maps to ""
    std::vector<std::string> positionals;

    ParsedArgs() = default;
    ParsedArgs(ParsedArgs&&) = default;
    ParsedArgs& operator=(ParsedArgs&&) = default;
    ~ParsedArgs();

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::optional<std::string> maybe(const std::string& name) const;
};

// A command's own arguments, from argv[2] on: "--name value", "--name=value", flags,
// "--help"/"-h", "--json" (every command) and "--" (the rest are positionals); an option given
// twice keeps its last value. Nothing when the command ends here: its --help printed
// (exit_code kExitOk) or its usage error reported (kExitUsage).
std::optional<ParsedArgs> parse_command(int argc, char** argv, std::span<const OptionSpec> specs,
                                        const char* usage, int& exit_code);

// Blanks every word of the command's own arguments in argv that is `secret`, so that the process
// list (/proc/PID/cmdline, ps) stops showing it while the command runs; the parsed copy is the
// command's.
void hide_from_process_list(int argc, char** argv, const std::string& secret);

// Whole decimal number in [min, max]; nothing for anything else (junk, overflow, out of range).
std::optional<long long> parse_number(const std::string& text, long long min, long long max);

// "see 'kestro-otpd COMMAND --help'", the command taken from its usage text.
std::string usage_pointer(const char* usage);

// Prints the message and where to read the command's usage to stderr; returns kExitUsage.
int usage_error(const char* usage, const std::string& message);

} // namespace otpd

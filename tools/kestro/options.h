// The options of one kestro command: "--name", "--name VALUE" or "--name=VALUE", then
// positional arguments ("--" ends the options). Only the options a command declares are
// accepted; a value option given twice keeps the last value.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestro::cli {

struct OptionSpec {
    const char* name; // without the dashes
    bool takesValue;
};

struct ParsedOptions {
    std::map<std::string, std::string> values; // flags map to ""
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    std::string Get(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Parses argv[first..argc). False with why set on an unknown option, a missing value, or more
// positional arguments than maxPositional. --help, --json and -h are always accepted.
bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::size_t maxPositional, ParsedOptions& out, std::string& why);

// Whether argv[first..argc) asks for --json (before any "--"), also when the rest of the
// command line does not parse: a usage error is then answered in JSON too.
bool JsonRequested(int argc, char** argv, int first);

} // namespace kestro::cli

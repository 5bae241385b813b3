// What kestro doctor says about a KestroConfiguration.ini: the section the token needs is
// there, and each value it reads parses as the kind of value it is. Problems are given by line,
// so that the user can go straight to the line to fix.
#pragma once

#include <string>
#include <vector>

namespace kestro::cli {

enum class ValueKind {
    Host, // an address or a host name: not empty, no blanks
    Port, // a whole number from 1 to 65535
};

struct ExpectedValue {
    const char* key;
    ValueKind kind;
};

struct ConfigProblem {
    int line = 0; // 1-based; 0 for the file as a whole
    std::string text;
};

// Checks the first section named section (names ignore case, as the token reads them) for the
// expected keys. A missing key is not a problem (the token has a default for each); a file
// without the section, a value that does not parse and a line of the section that is neither
// "key=value" nor a comment are. A UTF-8 byte order mark at the start is passed over.
std::vector<ConfigProblem> CheckConfiguration(const std::string& path, const char* section,
                                              const std::vector<ExpectedValue>& expected);

// "path:line: text" (or "path: text" for the whole file).
std::string DescribeProblem(const std::string& path, const ConfigProblem& problem);

} // namespace kestro::cli

// What kestro doctor says about a KestroConfiguration.ini: the section the token needs is
// there, and each value it reads parses as the kind of value it is. Problems are given by line,
// so that the user can go straight to the line to fix.
#pragma once

#include <string>
#include <vector>

namespace kestro::cli {

enum class ValueKind {
    Host,   // an address or a host name: not empty, no blanks
    Port,   // a whole number from 1 to 65535
    Number, // a whole number, written in digits
};

struct ExpectedValue {
    const char* key;
    ValueKind kind;
};

struct ConfigProblem {
    int line = 0; // 1-based; 0 for the file as a whole
    std::string text;
    std::string fix; // what to do about it
};

// Checks the first section named section (names ignore case, as the token reads them) for the
// expected keys. A missing key is not a problem (the token has a default for each); a file
// without the section, a value that does not parse as written (even where the token takes a
// number from its first digits), a key the token does not read (a misspelt one is silently
// ignored) and a line of the section that is neither "key=value" nor a comment are. A UTF-8 byte
// order mark at the start is passed over.
std::vector<ConfigProblem> CheckConfiguration(const std::string& path, const char* section,
                                              const std::vector<ExpectedValue>& expected);

// Whether the server address host can be reached by name without asking DNS: a numeric address,
// or (lookUp) a name in the hosts file at hostsPath. A name that is neither is a problem only
// when it cannot be meant for DNS (dotted digits with a stray letter, as in 127.0.0.l);
// otherwise note says that it is left to DNS.
struct AddressCheck {
    bool problem = false;
    std::string text; // the problem, or a note; empty when the address resolves
    std::string fix;
};
AddressCheck CheckServerAddress(const std::string& key, const std::string& host,
                                const std::string& hostsPath, bool lookUp);

// "path:line: text" (or "path: text" for the whole file).
std::string DescribeProblem(const std::string& path, const ConfigProblem& problem);

} // namespace kestro::cli

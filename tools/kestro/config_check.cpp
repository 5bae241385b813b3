#include "config_check.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace kestro::cli {
namespace {

// The token reads no further than this; neither does the check.
constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

// CR and LF are left out because lines are already split at them.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The sizes are compared first because std::equal takes its length from a alone and would run past
// a shorter b. The casts are needed because tolower is undefined for negative char values.
bool SameName(const std::string& a, const char* b) {
    const std::string other = b;
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value as the token takes it: trimmed, and one pair of enclosing quotes taken off.
std::string Unquote(std::string value) {
    // The size test keeps a lone quote from counting as both ends of a pair. Blanks inside the
    // quotes survive, so a host written as " box" in quotes is later reported.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool ParsesAsPort(const std::string& value) {
    // At most five digits pass, which keeps stol from overflowing. "00080" is accepted as 80,
    // while "000080", "+80" and an empty value are refused.
    if (value.empty() || value.size() > 5 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const long port = std::stol(value);
    return port >= 1 && port <= 65535;
}

bool AllDigits(const std::string& value) {
    return !value.empty() &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a number written with junk after its digits is taken as: its first digits, as the
// token's profile reader (and GetPrivateProfileInt) take them. Empty when no digit leads.
std::string LeadingDigits(const std::string& value) {
    std::size_t n = 0;
    while (n < value.size() && n < 9 && value[n] >= '0' && value[n] <= '9')
        ++n;
    return n == 0 || n == value.size() ? std::string()
                                       : std::to_string(std::stol(value.substr(0, n)));
}

std::string ReadAs(const std::string& value) {
    const std::string digits = LeadingDigits(value);
    return digits.empty() ? std::string() : "; the token reads it as " + digits;
}

ConfigProblem CheckValue(const std::string& key, const std::string& value, ValueKind kind) {
    switch (kind) {
    case ValueKind::Host:
        if (value.empty())
            return {0, key + "= is empty",
                    "write the server's address or host name after " + key + "="};
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return IsBlank(c) || static_cast<unsigned char>(c) < 0x20; }))
            return {0, key + "=" + value + " is not an address or a host name (it holds blanks)",
                    "write the server's address or host name alone"};
        return {};
    case ValueKind::Port:
        if (!ParsesAsPort(value))
            return {0, key + "=" + value + " is not a port number (1 to 65535)" + ReadAs(value),
                    "write the server's port in digits"};
        return {};
    case ValueKind::Number:
        if (!AllDigits(value))
            return {0, key + "=" + value + " is not a whole number" + ReadAs(value),
                    "write it in digits, or remove the line for the default"};
        return {};
    }
    return {};
}

} // namespace

std::vector<ConfigProblem> CheckConfiguration(const std::string& path, const char* section,
                                              const std::vector<ExpectedValue>& expected) {
    std::vector<ConfigProblem> problems;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return problems; // a missing file is reported as missing, not as a problem
    std::string text(kMaxBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);

    bool found = false;
    bool inSection = false;
    int lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        ++lineNumber;
        // A NUL ends what a line says, as it does for the token's reader.
        line = Trim(line.substr(0, line.find('\0')));
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string::npos) {
                if (inSection)
                    problems.push_back({lineNumber, "a section name without its closing ']'",
                                        "close the name with ]"});
                continue;
            }
            if (inSection)
                break; // the first section of that name ends here
            inSection = SameName(Trim(line.substr(1, close - 1)), section);
            found = found || inSection;
            continue;
        }
        if (!inSection)
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            problems.push_back({lineNumber, "not a key=value line: " + line,
                                "write it as key=value, or start it with ; as a comment"});
            continue;
        }
        const std::string key = Trim(line.substr(0, equals));
        const auto known =
            std::find_if(expected.begin(), expected.end(),
                         [&](const ExpectedValue& v) { return SameName(key, v.key); });
        if (known == expected.end()) {
            std::string names;
            for (const auto& value : expected)
                names += (names.empty() ? "" : ", ") + std::string(value.key);
            problems.push_back(
                {lineNumber,
                 "the token reads no key " + key + " in [" + section + "] and ignores the line",
                 "correct the key's name (" + names + ") or remove the line"});
            continue;
        }
        ConfigProblem why =
            CheckValue(known->key, Unquote(Trim(line.substr(equals + 1))), known->kind);
        if (!why.text.empty())
            problems.push_back({lineNumber, why.text, why.fix});
    }
    if (!found)
        problems.insert(problems.begin(),
                        {0,
                         std::string("no [") + section + "] section, so every value is the default",
                         std::string("add a [") + section + "] section"});
    return problems;
}

namespace {

// A dotted-quad address, each part 0 to 255 in decimal.
bool IsDottedQuad(const std::string& host) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(host.find('.', at), host.size());
        const std::string part = host.substr(at, end - at);
        if (!AllDigits(part) || part.size() > 3 || std::stoi(part) > 255)
            return false;
        ++parts;
        if (end == host.size())
            break;
        at = end + 1;
    }
    return parts == 4;
}

bool IsIpv6Literal(const std::string& host) {
    return host.find(':') != std::string::npos && std::all_of(host.begin(), host.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
}

// Four dotted parts of which at most one is not digits: an address with a slip of the finger.
bool LooksLikeMistypedAddress(const std::string& host) {
    int parts = 0;
    int numeric = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(host.find('.', at), host.size());
        ++parts;
        numeric += AllDigits(host.substr(at, end - at)) ? 1 : 0;
        if (end == host.size())
            break;
        at = end + 1;
    }
    return parts == 4 && numeric >= 3;
}

bool InHostsFile(const std::string& host, const std::string& hostsPath) {
    std::ifstream file(hostsPath);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::size_t at = 0;
        bool first = true;
        while (true) {
            at = line.find_first_not_of(" \t\r", at);
            if (at == std::string::npos)
                break;
            const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
            if (!first && SameName(line.substr(at, end - at), host.c_str()))
                return true;
            first = false;
            at = end;
        }
    }
    return false;
}

} // namespace

AddressCheck CheckServerAddress(const std::string& key, const std::string& host,
                                const std::string& hostsPath, bool lookUp) {
    AddressCheck check;
    if (host.empty() || IsDottedQuad(host) || IsIpv6Literal(host))
        return check;
    if (lookUp && InHostsFile(host, hostsPath))
        return check;
    if (LooksLikeMistypedAddress(host)) {
        check.problem = true;
        check.text = key + "=" + host + " is not a numeric address" +
                     (lookUp ? " nor a name in " + hostsPath : std::string()) +
                     ": the token would ask DNS for it as a host name";
        check.fix = "write the server's address in digits (like 127.0.0.1)";
        return check;
    }
    check.text =
        key + "=" + host +
        (lookUp ? " is not in " + hostsPath + "; it is left to DNS, which doctor does not ask"
                : " is a host name, not looked up (--no-network)");
    return check;
}

std::string DescribeProblem(const std::string& path, const ConfigProblem& problem) {
    if (problem.line == 0)
        return path + ": " + problem.text;
    return path + ":" + std::to_string(problem.line) + ": " + problem.text;
}

} // namespace kestro::cli

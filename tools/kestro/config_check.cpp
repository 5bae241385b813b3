/*
 * Checks one section of an INI file and returns what is wrong with it, in line order.
 * CheckConfiguration reads the file into memory, splits it into lines and follows whether the
 * current line lies in the wanted section. Lines there are cut at the first '=', and the value of
 * an expected key is trimmed, unquoted and passed to CheckValue, whose empty answer means no
 * problem. DescribeProblem then turns one result into a message.
 */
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

std::string CheckValue(const std::string& key, const std::string& value, ValueKind kind) {
    switch (kind) {
    case ValueKind::Host:
        if (value.empty())
            return key + "= is empty";
        if (std::any_of(value.begin(), value.end(),
                        [](char c) { return IsBlank(c) || static_cast<unsigned char>(c) < 0x20; }))
            return key + "=" + value + " is not an address or a host name (it holds blanks)";
        return {};
    case ValueKind::Port:
        if (!ParsesAsPort(value))
            return key + "=" + value + " is not a port number (1 to 65535)";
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
    // The buffer starts at the full limit and shrinks to what was read; anything past the limit is
    // ignored, even in the middle of a line.
    std::string text(kMaxBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    // Left in place, the mark would stand before a '[' on the first line and hide that section
    // name.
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
        // A CR LF pair counts as one line end, a lone CR or LF as one too. For "a\r\nb" the end is
        // 1 and the next line starts at 3. On a last line without an ending this steps past the
        // text, which stops the loop.
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        // Counted before blank lines and comments are skipped, so that the numbers match an
        // editor's.
        ++lineNumber;
        // A NUL ends what a line says, as it does for the token's reader.
        line = Trim(line.substr(0, line.find('\0')));
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const std::size_t close = line.find(']');
            if (close == std::string::npos) {
                // An unclosed name does not end the section; the lines after it are still checked.
                // Outside the section it is passed over silently.
                if (inSection)
                    problems.push_back({lineNumber, "a section name without its closing ']'"});
                continue;
            }
            // Any closed section name ends the check, even one that repeats the wanted name, so a
            // second section of that name is not read.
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
            problems.push_back({lineNumber, "not a key=value line: " + line});
            continue;
        }
        const std::string key = Trim(line.substr(0, equals));
        // Keys that are not expected pass without remark, and a repeated key has each of its
        // values checked.
        for (const auto& value : expected)
            if (SameName(key, value.key)) {
                std::string why =
                    CheckValue(value.key, Unquote(Trim(line.substr(equals + 1))), value.kind);
                if (!why.empty())
                    problems.push_back({lineNumber, why});
            }
    }
    // Nothing is recorded outside the section, so this is the sole problem when it appears. An
    // empty file gets it too.
    if (!found)
        problems.insert(problems.begin(), {0, std::string("no [") + section +
                                                  "] section, so every value is the default"});
    return problems;
}

std::string DescribeProblem(const std::string& path, const ConfigProblem& problem) {
    if (problem.line == 0)
        return path + ": " + problem.text;
    return path + ":" + std::to_string(problem.line) + ": " + problem.text;
}

} // namespace kestro::cli

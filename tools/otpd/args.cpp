#include "args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace otpd {

// The fallback is for absent options only; a flag that was given returns its empty value.
std::string ParsedArgs::get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

std::optional<ParsedArgs> parse_args(int argc, char** argv, int first,
                                     std::span<const OptionSpec> specs, std::string& error) {
    ParsedArgs parsed;
    bool options_done = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-' || arg == "-") {
            parsed.positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs) {
            if (name == s.name) {
                spec = &s;
            }
        }
        if (spec == nullptr) {
            error = "unknown option --" + name;
            return std::nullopt;
        }
        if (!spec->takes_value) {
            if (inline_value) {
                error = "option --" + name + " takes no value";
                return std::nullopt;
            }
            parsed.values[name] = "";
            continue;
        }
        if (inline_value) {
            parsed.values[name] = *inline_value;
        } else if (i + 1 < argc) {
            parsed.values[name] = argv[++i];
        } else {
            error = "option --" + name + " needs a value";
            return std::nullopt;
        }
    }
    return parsed;
}

std::optional<ParsedArgs> parse_command(int argc, char** argv, std::span<const OptionSpec> specs,
                                        const char* usage, int& exit_code) {
    std::string error;
    auto args = parse_args(argc, argv, 2, specs, error);
    if (!args) {
        exit_code = usage_error(usage, error);
        return std::nullopt;
    }
    if (args->help) {
        std::fputs(usage, stdout);
        exit_code = kExitOk;
        return std::nullopt;
    }
    return args;
}

std::optional<long long> parse_number(const std::string& text, long long min, long long max) {
    // The largest long long, 9223372036854775807, has 19 digits. The sign counts too, so a
    // negative number may have up to 18.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    bool negative = text[0] == '-';
    std::size_t start = negative ? 1 : 0;
    if (start == text.size()) {
        return std::nullopt;
    }
    // strtoll alone would accept leading spaces or a plus sign and stop quietly at trailing junk,
    // so each character is checked first.
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old value would
    // reject a good number. Nineteen nines pass the length test and are caught here.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

int usage_error(const char* usage, const std::string& message) {
    std::fprintf(stderr, "kestro-otpd: %s\n\n%s", message.c_str(), usage);
    return kExitUsage;
}

} // namespace otpd

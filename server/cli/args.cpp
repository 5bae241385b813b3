#include "cli/args.h"

#include "cli/output.h"

#include <CLI/CLI.hpp>
#include <kestro/common/process_list.h>
#include <kestro/common/secret.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace otpd {

namespace {

// The password of a connection URL (scheme://user:PASSWORD@host/..., ...?password=PASSWORD&...),
// blanked in the word that holds it.
void hide_url_password(char* word) {
    std::string_view text(word);
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) {
        return;
    }
    std::size_t start = scheme + 3;
    std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon < at) {
        kestro::HideArgument(word + start + colon + 1, at - colon - 1);
    }
    // The parameters: each after a '?' or '&', up to the fragment.
    constexpr std::string_view kPassword = "password=";
    std::size_t end = std::min(text.find('#', start), text.size());
    for (std::size_t mark = text.find('?', start); mark < end; mark = text.find('&', mark + 1)) {
        std::size_t param = mark + 1;
        std::size_t param_end = std::min(text.find('&', param), end);
        if (text.substr(param, param_end - param).starts_with(kPassword)) {
            kestro::HideArgument(word + param + kPassword.size(),
                                 param_end - param - kPassword.size());
        }
    }
}

} // namespace

ParsedArgs::~ParsedArgs() {
    for (auto& word : positionals) {
        kestro::Wipe(word);
    }
    for (auto& option : values) {
        kestro::Wipe(option.second);
    }
}

std::string ParsedArgs::get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

std::optional<std::string> ParsedArgs::maybe(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<ParsedArgs> parse_command(int argc, char** argv, std::span<const OptionSpec> specs,
                                        const char* usage, int& exit_code) {
    // Each command prints its own usage text, so CLI11 only splits and checks the words.
    CLI::App app;
    app.set_help_flag();
    bool help = false;
    bool json = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--json", json);
    struct Slot {
        std::string name;
        std::string value;
        bool flag = false;
        CLI::Option* option = nullptr;
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (const auto& spec : specs) {
        auto slot = std::make_unique<Slot>();
        slot->name = spec.name;
        if (spec.takes_value) {
            slot->option = app.add_option("--" + slot->name, slot->value)
                               ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        } else {
            slot->option = app.add_flag("--" + slot->name, slot->flag);
        }
        slots.push_back(std::move(slot));
    }
    ParsedArgs parsed;
    app.add_option("arguments", parsed.positionals);
    // Unknown options are collected and reported in this program's own words below.
    app.allow_extras();
    std::string error;
    try {
        // argv[1] is the command; CLI11 takes it for the program name.
        app.parse(argc - 1, argv + 1);
        for (const auto& extra : app.remaining()) {
            // CLI11 hands back the "--" that ended the options; the words after it are
            // positionals already.
            if (extra == "--") {
                continue;
            }
            if (extra.size() > 1 && extra[0] == '-') {
                error = "unknown option " + extra.substr(0, extra.find('='));
                break;
            }
        }
    } catch (const CLI::ArgumentMismatch& e) {
        // "--name: 1 required TEXT missing"
        std::string what = e.what();
        error = "option " + what.substr(0, what.find(':')) + " needs a value";
    } catch (const CLI::ParseError& e) {
        error = e.what();
    }
    if (!error.empty()) {
        if (json) {
            Output::get().set_json(true);
        }
        exit_code = usage_error(usage, error);
        return std::nullopt;
    }
    Output::get().set_json(json || Output::get().json());
    if (help) {
        std::fputs(usage, stdout);
        exit_code = kExitOk;
        return std::nullopt;
    }
    for (const auto& slot : slots) {
        if (slot->option->count() > 0) {
            parsed.values[slot->name] = slot->value;
        }
    }
    // A PostgreSQL URL may carry a password; the process list keeps showing the rest of it.
    for (int i = 2; i < argc; ++i) {
        hide_url_password(argv[i]);
    }
    return parsed;
}

void hide_from_process_list(int argc, char** argv, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    // argv[1] is the command.
    for (int i = 2; i < argc; ++i) {
        if (secret == argv[i]) {
            kestro::HideArgument(argv[i]);
        }
    }
}

std::optional<long long> parse_number(const std::string& text, long long min, long long max) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    bool negative = text[0] == '-';
    std::size_t start = negative ? 1 : 0;
    if (start == text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string usage_pointer(const char* usage) {
    // Every command's usage starts "usage: kestro-otpd COMMAND ...".
    constexpr std::string_view kStart = "usage: kestro-otpd ";
    std::string_view text(usage);
    std::string command;
    if (text.starts_with(kStart)) {
        std::string_view rest = text.substr(kStart.size());
        std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
        // The program's own usage names no command: its help lists them.
        if (!word.empty() && word != "COMMAND") {
            command = std::string(word) + " ";
        }
    }
    return "see 'kestro-otpd " + command + "--help'";
}

int usage_error(const char* usage, const std::string& message) {
    // One line that says what is wrong and where the options are: the whole help would bury it.
    say(message);
    std::fprintf(stderr, "%s\n", usage_pointer(usage).c_str());
    return Output::get().finish(kExitUsage);
}

} // namespace otpd

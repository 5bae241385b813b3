/*
 * Turns the module's argument strings into an Options, or into one sentence that says what is
 * wrong with them. parse_options walks the arguments in order and stops at the first one it
 * refuses; url= goes through check_url and timeout= through parse_timeout, and missing options are
 * looked for only after the walk. Fields are written as the walk goes, so after a false the
 * Options may be half filled and must not be used. map_user works on the finished Options.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace pam_kestro {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps the count, so a text shorter than the prefix compares unequal instead of
    // failing.
    return text.substr(0, prefix.size()) == prefix;
}

// The host of `authority` (`host`, `host:port`, `[v6]:port`), lower-cased.
std::string host_of(std::string_view authority) {
    std::string_view host = authority;
    if (starts_with(host, "[")) {
        // In "[::1]:8443" the bracket closes at index 4, so substr(1, 3) gives "::1". Without a
        // closing bracket the text stays whole, and is_loopback does not accept it.
        auto end = host.find(']');
        host = end == std::string_view::npos ? host : host.substr(1, end - 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    std::string out(host);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// localhost, ::1, or an address literal 127.x.y.z: a name that only begins with "127." may be
// anywhere.
bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3 && starts_with(host, "127.");
}

// A passcode sent in the clear is one anybody on the path can use first: plain http only to
// this machine.
bool check_url(std::string& url, std::string& error) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    std::string_view rest = url;
    bool https = starts_with(rest, "https://");
    if (!https && !starts_with(rest, "http://")) {
        error = "url= must start with https://";
        return false;
    }
    rest.remove_prefix(https ? 8 : 7);
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
        error = "url= must be https://HOST[:PORT], with no path";
        return false;
    }
    if (!https && !is_loopback(host_of(rest))) {
        error = "url= must use https:// unless the server is on this machine (127.0.0.1, ::1)";
        return false;
    }
    return true;
}

bool parse_timeout(std::string_view text, long& ms) {
    long seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first character it cannot use, so the end test is what refuses "5s";
    // empty text and a number too large for long show in ec. ms is left alone on failure.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 120) {
        return false;
    }
    ms = seconds * 1000;
    return true;
}

} // namespace

bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (const std::string& arg : args) {
        auto equals = arg.find('=');
        // Split at the first '=', so a value may hold more of them. For a bare flag equals is
        // npos, and substr then gives the whole argument as the name.
        std::string name = arg.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
        bool has_value = equals != std::string::npos;
        bool ok = true;
        if (name == "url" && has_value) {
            options.url = value;
            ok = check_url(options.url, error);
        } else if (name == "token_file" && has_value && !value.empty()) {
            options.token_file = value;
        } else if (name == "ca_file" && has_value && !value.empty()) {
            options.ca_file = value;
        } else if (name == "timeout" && has_value) {
            ok = parse_timeout(value, options.timeout_ms);
            if (!ok) {
                error = "timeout= takes whole seconds from 1 to 120, not '" + value + "'";
            }
        } else if (name == "prompt" && has_value) {
            options.prompt = value;
        } else if (name == "user_map" && has_value && value == "strip_domain") {
            options.user_map = UserMap::strip_domain;
        } else if (name == "unenrolled" && (value == "deny" || value == "ignore")) {
            options.unenrolled = value == "deny" ? Unenrolled::deny : Unenrolled::ignore;
        } else if (!has_value && name == "try_first_pass") {
            options.first_pass = FirstPass::try_first;
        } else if (!has_value && name == "use_first_pass") {
            options.first_pass = FirstPass::use_first;
        } else if (!has_value && name == "forward_pass") {
            options.forward_pass = true;
        } else if (!has_value && name == "debug") {
            options.debug = true;
        } else {
            // A known name in the wrong form ends here as well: "debug=1", a bare "url" or an
            // empty "token_file=".
            error = "unknown or malformed option '" + arg + "'";
            ok = false;
        }
        if (!ok) {
            return false;
        }
    }
    // An empty url= has already failed in check_url, so this is the case where none was given.
    if (options.url.empty()) {
        error = "url= is missing (e.g. url=https://otp.example.org:8443)";
        return false;
    }
    if (options.token_file.empty()) {
        error = "token_file= is missing (a root-owned file, mode 0600, holding the API token)";
        return false;
    }
    return true;
}

std::string map_user(const Options& options, const std::string& user) {
    if (options.user_map != UserMap::strip_domain) {
        return user;
    }
    // alice@EXAMPLE.ORG and EXAMPLE\alice are both alice.
    if (auto at = user.find('@'); at != std::string::npos) {
        return user.substr(0, at);
    }
    if (auto slash = user.rfind('\\'); slash != std::string::npos) {
        return user.substr(slash + 1);
    }
    return user;
}

} // namespace pam_kestro

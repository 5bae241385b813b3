// The module's options, as the PAM file gives them (`name=value` or a bare flag), checked before
// anything else is done: a file that says something the module does not understand is refused
// whole rather than half obeyed.
#pragma once

#include <string>
#include <vector>

namespace pam_kestro {

enum class Unenrolled { deny, ignore };
enum class UserMap { none, strip_domain };
// Where the passcode comes from: asked for, or one a module above collected.
enum class FirstPass { ask, try_first, use_first };

struct Options {
    std::string url;        // scheme, host and port, without a trailing slash
    std::string token_file; // the API token, one line
    std::string ca_file;    // empty: the system's trust store
    long timeout_ms = 5000; // the whole call: connect, TLS, request and answer
    std::string prompt = "Passcode: ";
    UserMap user_map = UserMap::none;
    FirstPass first_pass = FirstPass::ask;
    bool forward_pass = false;
    Unenrolled unenrolled = Unenrolled::deny;
    bool debug = false;
};

// The options of `args`; false, with `error` in words for the system log, when one is unknown,
// malformed or missing (url= and token_file= are needed).
bool parse_options(const std::vector<std::string>& args, Options& options, std::string& error);

// The user name the server knows for the login name `user`.
std::string map_user(const Options& options, const std::string& user);

} // namespace pam_kestro

// `kestro-otpd serve`: answer token registrations.
#include "args.h"
#include "commands.h"
#include "dh_group.h"
#include "registration.h"
#include "server.h"
#include "store_access.h"

#include <cstdio>

namespace otpd {

namespace {

// The defaults and ranges quoted here are written out again as literals in run_serve. A changed
// limit has to be changed in both places: 3600 for --timeout, for example, stands in this text, in
// the parse_number call and in the error message.
constexpr const char* kUsage =
    "usage: kestro-otpd serve --db FILE [options]\n"
    "\n"
    "Answers token registrations: key agreement, then one encrypted request and one encrypted\n"
    "reply per connection. A successful registration uses up the user's authorization code.\n"
    "\n"
    "  --db FILE            user database made by 'enroll'\n"
    "  --listen ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N             TCP port; 0 picks a free one (default 7100)\n"
    "  --group NAME         DH group: modp512, modp768, modp1024 or modp2048 (default)\n"
    "  --dh-params FILE     DH group from PEM parameters (openssl dhparam), 512 to 2048 bits\n"
    "  --timeout SECONDS    drop a peer whose frame has not arrived whole within this time\n"
    "                       (1 to 3600, default 10)\n"
    "  --max-connections N  connections served at once (1 to 100000, default 10000);\n"
    "                       further peers wait to be accepted\n"
    "  --workers N          threads for the key agreement and the database (1 to 64,\n"
    "                       default: the number of cores, at most 4)\n"
    "  --http-port N        also answer the HTTP JSON API on this TCP port; 0 picks a free\n"
    "                       one (off by default)\n"
    "  --http-listen ADDR   address of the HTTP API (default 127.0.0.1)\n"
    "  --api-token-file F   the API's bearer token, first line of an owner-only (0600)\n"
    "                       file; needed with --http-port\n"
    "\n"
    "Prints \"listening on ADDR:PORT\" on stdout when ready, logs one line per connection on\n"
    "stderr and stops on SIGTERM or SIGINT. All peers share one event loop; when the process\n"
    "runs out of file descriptors it stops accepting for a moment and says so once. With\n"
    "--http-port it also prints \"http listening on ADDR:PORT\"; the API answers GET /healthz,\n"
    "and with the bearer token GET /metrics and POST /v1/verify, /v1/resync and /v1/unlock.\n"
    "Frame bodies over 1024 bytes, public values outside 1 < pub < p-1 and requests that do\n"
    "not decrypt end the connection without a reply.\n"
    "\n"
    "Result codes at offset 61 of the reply (a description follows at offset 94):\n"
    "  PB0000  registered; the seed and the token information follow\n"
    "  PB0101  unknown user or wrong authorization code\n"
    "  PB0102  authorization code already used\n"
    "  PB0103  malformed registration request\n"
    "  PB0199  registration server error (database)\n"
    "\n"
    "Exit codes: 0 stopped by a signal, 1 cannot start, 2 usage error.\n";

// run_serve looks options up by these names, without the leading dashes, so a renamed entry needs
// the same change in its has() and get() calls.
constexpr OptionSpec kOptions[] = {{"db", true},
                                   {"listen", true},
                                   {"port", true},
                                   {"group", true},
                                   {"dh-params", true},
                                   {"timeout", true},
                                   {"max-connections", true},
                                   {"workers", true},
                                   {"http-port", true},
                                   {"http-listen", true},
                                   {"api-token-file", true}};

} // namespace

// Settles the whole command line before any serving starts: numbers first, then the HTTP options,
// the DH group and a trial opening of the database. Bad options end in usage_error, while a
// parameter file or database that cannot be used ends in kExitRefused, so a caller can tell the
// two apart by exit code.
int run_serve(int argc, char** argv) {
    int exit_code = kExitOk;
    auto args = parse_command(argc, argv, kOptions, kUsage, exit_code);
    // With no arguments to go on with, the command ends with the code parse_command left in
    // exit_code.
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || !args->positionals.empty()) {
        return usage_error(kUsage, "serve needs --db FILE and no other arguments");
    }
    ListenConfig listen;
    // The fallback is the value ListenConfig starts with, so the default address is set there and
    // not here.
    listen.address = args->get("listen", listen.address);
    // Port 0 is within the range because it asks for a free port.
    auto port = parse_number(args->get("port", "7100"), 0, 65535);
    auto timeout = parse_number(args->get("timeout", "10"), 1, 3600);
    auto max_connections = parse_number(args->get("max-connections", "10000"), 1, 100000);
    // The fallback 0 means that no count was given, which is why the range starts at 0 here
    // although the option's own range starts at 1.
    auto workers = parse_number(args->get("workers", "0"), 0, 64);
    if (!port) {
        return usage_error(kUsage, "--port must be 0 to 65535");
    }
    if (!timeout) {
        return usage_error(kUsage, "--timeout must be 1 to 3600 seconds");
    }
    if (!max_connections) {
        return usage_error(kUsage, "--max-connections must be 1 to 100000");
    }
    // An explicit 0 is refused while the fallback 0 passes: without the option *workers is 0 and
    // has() is false, so 0 goes on to the server; "--workers 0" stops here, and so does "--workers
    // 65", which parse_number rejects.
    if (!workers || (args->has("workers") && *workers == 0)) {
        return usage_error(kUsage, "--workers must be 1 to 64");
    }
    listen.port = static_cast<int>(*port);
    listen.max_connections = static_cast<int>(*max_connections);
    listen.workers = static_cast<int>(*workers);

    HttpConfig http;
    // Only --http-port turns the API on; the other two HTTP options just qualify it.
    if (args->has("http-port")) {
        auto http_port = parse_number(args->get("http-port"), 0, 65535);
        if (!http_port) {
            return usage_error(kUsage, "--http-port must be 0 to 65535");
        }
        // The API is not started without a token file, since every endpoint but /healthz asks for
        // the token.
        if (!args->has("api-token-file")) {
            return usage_error(kUsage, "--http-port needs --api-token-file FILE");
        }
        http.enabled = true;
        http.port = static_cast<int>(*http_port);
        http.address = args->get("http-listen", http.address);
        http.token_file = args->get("api-token-file");
    } else if (args->has("http-listen") || args->has("api-token-file")) {
        // Refused rather than ignored, so that nobody believes the API is running when the port
        // option was left out.
        return usage_error(kUsage, "--http-listen and --api-token-file go with --http-port");
    }

    ServeConfig serve;
    serve.db_path = args->get("db");
    // The largest timeout, 3600 s, becomes 3,600,000 ms, well within an int.
    serve.timeout_ms = static_cast<int>(*timeout) * 1000;
    // Checked before either group is loaded, as the code below would otherwise let --dh-params win
    // without a word.
    if (args->has("group") && args->has("dh-params")) {
        return usage_error(kUsage, "give --group or --dh-params, not both");
    }
    if (args->has("dh-params")) {
        std::string error;
        auto group = load_dh_params(args->get("dh-params"), error);
        if (!group) {
            std::fprintf(stderr, "kestro-otpd: %s\n", error.c_str());
            // A file that does not load counts as a failed start, with the loader's reason on
            // stderr; an unknown group name below is a usage error instead.
            return kExitRefused;
        }
        serve.group = std::move(*group);
    } else {
        auto group = named_dh_group(args->get("group", kDefaultGroup));
        if (!group) {
            return usage_error(kUsage, std::string("--group must be one of ") + kGroupNames);
        }
        serve.group = std::move(*group);
    }

    // Refuse to start on a database that cannot be used, rather than fail every registration.
    if (!open_store(serve.db_path, false)) {
        // The store opened by the check is a temporary and already gone here; run_server is handed
        // only the path in serve.db_path.
        return kExitRefused;
    }
    // The server's return value becomes the exit code of the command.
    return run_server(listen, serve, http);
}

} // namespace otpd

// `kestro-otpd serve`: answer token registrations.
#include "cli/args.h"
#include "cli/output.h"
#include "commands/commands.h"
#include "commands/common_options.h"
#include "protocol/dh_group.h"
#include "service/serve_config.h"
#include "service/server.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace otpd {

namespace {

std::string n(long long value) {
    return std::to_string(value);
}

// An address only this machine reaches: 127.0.0.0/8, ::1 (an IPv4-mapped one too) or
// "localhost". Anything else, host names included, may be reached from elsewhere.
bool loopback_address(const std::string& address) {
    // A name rather than an address, so make_address below would reject it; no host name is looked
    // up here.
    if (address == "localhost") {
        return true;
    }
    // With an error_code, make_address reports text that is no address instead of throwing.
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(address, ec);
    // Unparsable text counts as reachable from elsewhere, the stricter answer: the caller then
    // wants TLS or an explicit flag.
    if (ec) {
        return false;
    }
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    return ip.is_loopback();
}

// The usage names serve's defaults as {name}; the values come from service/serve_config.h.
std::string with_defaults(std::string text) {
    // The usage spells this default in words instead of digits, so the build stops if the constant
    // moves away from 3600 seconds.
    static_assert(kPeerLimitDefaults.forget_seconds == 3600, "{forget} says an hour");
    // A new {name} in the usage needs a line here; without one it would be printed as it stands,
    // braces and all.
    const std::pair<const char*, std::string> defaults[] = {
        {"{slow}", n(kPeerLimitDefaults.slow_after)},
        {"{refuse}", n(kPeerLimitDefaults.refuse_after)},
        {"{wait}", n(kPeerLimitDefaults.max_wait_seconds)},
        {"{forget}", "an hour"},
        {"{listen}", kDefaultListenAddress},
        {"{port}", n(kDefaultPort)},
        {"{group}", kDefaultGroup},
        {"{timeout}", n(kDefaultTimeoutSeconds)},
        {"{connections}", n(kDefaultMaxConnections)},
        {"{per-address}", n(kDefaultMaxPerAddress)},
        {"{rate}", n(kDefaultRegistrationRate)},
        {"{workers}", n(kMaxDefaultWorkers)},
        {"{http-listen}", kDefaultHttpListenAddress},
        {"{radius-listen}", kDefaultRadiusListenAddress},
        {"{radius-port}", n(kDefaultRadiusPort)},
        {"{radsec-port}", n(kDefaultRadsecPort)},
        {"{audit-days}", n(kDefaultAuditKeepDays)},
        {"{audit-rows}", n(kDefaultAuditKeepRows)},
        {"{idle}",
         n(std::chrono::duration_cast<std::chrono::seconds>(kHttpLimits.idle_timeout).count())},
    };
    // The braces are part of what is searched for, so {port} does not match inside {radius-port}.
    for (const auto& [name, value] : defaults) {
        // Goes on until no occurrence is left, since names such as {slow} and {idle} appear more
        // than once.
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
            text.replace(at, std::string_view(name).size(), value);
            // Steps past the inserted text, so that it is not searched again. Two digits for
            // {wait} replace six characters and move `at` by two.
            at += value.size();
        }
    }
    return text;
}

// Built once at start-up and kept for the life of the program, so the c_str() taken in run_serve
// stays valid. The substitution covers the joined text, the shared blocks included: a {name} of
// the table written in those would be replaced too.
const std::string kUsage = with_defaults(
    std::string(
        "usage: kestro-otpd serve --db FILE [options]\n"
        "\n"
        "Answers token registrations: key agreement, then one encrypted request and one encrypted\n"
        "reply per connection. A successful registration uses up the user's authorization code;\n"
        "the same code may register again within --retry-seconds of its first use, until a\n"
        "passcode of that registration has been verified, and gets the same seed. Wrong codes\n"
        "count toward the user's lock and against the peer's address: after {slow} the address "
        "must\n"
        "wait 1 s, then 2, 4 ... up to {wait} s between attempts, and after {refuse} it is refused "
        "until\n"
        "it has been quiet for {forget}.\n"
        "\n") +
    kDatabaseUsage + kRulesUsage +
    std::string(
        "  --listen ADDR        IPv4 or IPv6 address to listen on (default {listen}); ::\n"
        "                       takes IPv4 and IPv6 peers on every address\n"
        "  --port N             TCP port; 0 picks a free one (default {port})\n"
        "  --group NAME         DH group: modp512, modp768, modp1024 or {group} (default)\n"
        "  --dh-params FILE     DH group from PEM parameters (openssl dhparam), 512 to 2048 bits\n"
        "  --peer-slow-after N  wrong codes from one address before it is slowed (1 to 1000,\n"
        "                       default {slow})\n"
        "  --peer-refuse-after N wrong codes from one address before it is refused (1 to\n"
        "                       10000, default {refuse})\n"
        "  --allow-weak-group   offer modp512, modp768, or --dh-params whose prime is shorter\n"
        "                       than 1024 bits or not a safe prime (for tests only)\n"
        "  --timeout SECONDS    drop a peer whose frame or HTTP request has not arrived whole\n"
        "                       within this time (1 to 3600, default {timeout})\n"
        "  --max-connections N  connections served at once on each port (1 to 100000,\n"
        "                       default {connections}); further peers wait to be accepted\n"
        "  --max-connections-per-address N\n"
        "                       connections open at once from one address on each port, an\n"
        "                       IPv6 /64 counting as one (1 to 100000, default {per-address});\n"
        "                       further ones are closed at once\n"
        "  --registration-rate N new registration connections a second from one address,\n"
        "                       twice as many in a burst (1 to 10000, default {rate}); further\n"
        "                       ones are closed at once\n"
        "  --key-agreements N   key agreements computed at once, whoever asks; waiting\n"
        "                       addresses take turns (1 to 64, default: half the workers)\n"
        "  --workers N          threads for the registrations' key agreement and database\n"
        "                       work (1 to 64, default: the number of cores, at most {workers})\n"
        "  --http-port N        also answer the HTTP JSON API, and the operator's console at\n"
        "                       /console/, on this TCP port; 0 picks a free one (off by default)\n"
        "  --http-listen ADDR   address of the HTTP API, IPv4 or IPv6 (::1; :: takes every\n"
        "                       address, IPv4 ones too) (default {http-listen})\n"
        "  --api-token-file F   the API's bearer token, first line of an owner-only (0600)\n"
        "                       file; needed with --http-port\n"
        "  --tls-cert FILE      the API (and RadSec) speak TLS (1.2 and 1.3) with this PEM\n"
        "                       certificate chain; re-read with the key on SIGHUP\n"
        "  --tls-key FILE       its PEM private key, no passphrase, no access for others\n"
        "  --allow-plain-http   let the API speak plain HTTP on an address other than\n"
        "                       loopback (refused without it)\n"
        "  --http-idle-timeout SECONDS  close a kept-alive API connection idle this long once\n"
        "                       it has carried an authenticated request (1 to 3600, default\n"
        "                       {idle}); before that it is held to --timeout\n"
        "  --radius-port N      also answer RADIUS Access-Requests (PAP) on this UDP port; 0\n"
        "                       picks a free one (off by default; {radius-port} with\n"
        "                       --radius-listen alone)\n"
        "  --radius-listen ADDR address of the RADIUS port, IPv4 or IPv6 (:: takes every\n"
        "                       address, IPv4 ones too) (default {radius-listen})\n"
        "  --radius-clients F   the RADIUS clients, an owner-only (0600) file, one a line:\n"
        "                       ADDRESS[/PREFIXLEN] SECRET [name=NAME]\n"
        "                       [require_message_authenticator=no]; re-read on SIGHUP\n"
        "  --allow-short-secret take RADIUS secrets shorter than 16 bytes\n"
        "  --radsec-port N      also answer RADIUS over TLS (RFC 6614) on this TCP port, with\n"
        "                       --tls-cert and --tls-key; 0 picks a free one (off by default;\n"
        "                       {radsec-port} with --radsec-listen alone)\n"
        "  --radsec-listen ADDR address of the RadSec port (default: --radius-listen's)\n"
        "  --radsec-ca FILE     the CA certificates (PEM) a RadSec client's certificate must\n"
        "                       chain to; needed with --radsec-port; re-read on SIGHUP\n"
        "  --audit-keep-days N  keep the audit records the API queries this many days (0: any\n"
        "                       age; default {audit-days}); the audit log keeps every line\n"
        "  --audit-keep-rows N  and at most the newest N of them (0: no bound; default\n"
        "                       {audit-rows})\n"
        "\n"
        "Prints \"listening on ADDR:PORT\" on stdout when ready, writes one audit line per\n"
        "registration and stops on SIGTERM or SIGINT. All peers share one event loop; when the\n"
        "process runs out of file descriptors it stops accepting for a moment and says so once.\n"
        "With --http-port it also prints \"http listening on ADDR:PORT\" (with \" (tls)\" after\n"
        "it over TLS); the API answers GET /healthz (the process runs) and GET /readyz (503\n"
        "while the database does not answer or the audit log cannot be written), and with the\n"
        "bearer token GET /metrics and POST /v1/verify, /v1/resync and /v1/unlock, deciding by\n"
        "the same rules as 'verify', 'resync' and 'unlock', and the operator's routes: the\n"
        "users (GET and POST /v1/users, .../disable, .../enable, DELETE), the audit records\n"
        "(GET /v1/audit) and their counts (GET /v1/stats); what cannot be decided within\n"
        "--db-timeout, or recorded in the audit log, is answered 503 with the reason. Its\n"
        "connections are kept alive (HTTP/1.1) and may pipeline requests; one idle for {idle} s "
        "is\n"
        "closed.\n"
        "With --radius-port it also prints \"radius listening on ADDR:PORT\" and answers PAP\n"
        "Access-Requests of the clients in --radius-clients by the same rules: Access-Accept or\n"
        "Access-Reject with the outcome in Reply-Message. A request without a valid\n"
        "Message-Authenticator (unless its client's line says require_message_authenticator=no),\n"
        "from an address no client matches, or malformed, gets no reply; CHAP is refused; a\n"
        "retransmission within 30 s gets the first answer again. SIGHUP re-reads the clients.\n"
        "With --radsec-port it also prints \"radsec listening on ADDR:PORT (tls)\" and answers\n"
        "the same over TLS, secret \"radsec\", to clients whose certificate chains to\n"
        "--radsec-ca, named by their line in --radius-clients or else their certificate's CN.\n"
        "Frame bodies over 1024 bytes, public values outside 1 < pub < p-1 and requests that do\n"
        "not decrypt end the connection without a reply.\n"
        "\n"
        "Result codes at offset 61 of the reply (a description follows at offset 94):\n"
        "  PB0000  registered; the seed and the token information follow\n"
        "  PB0101  unknown user or wrong authorization code\n"
        "  PB0102  authorization code already used\n"
        "  PB0103  malformed registration request\n"
        "  PB0199  registration server error (the database, or the audit log)\n"
        "\n"
        "Exit codes: 0 stopped by a signal, 1 cannot start, 2 usage error.\n"));

} // namespace

// Turns the options into one ServeConfig, tries out what it can before listening, then hands it to
// run_server. The order matters in places: the shared limits and the TLS paths are set before the
// HTTP and RadSec blocks read them, and RADIUS comes before RadSec. A bad option returns 2 through
// usage_error; an unusable DH file, a weak group or a database fault is reported by say and
// returns 1.
int run_serve(int argc, char** argv) {
    const char* usage = kUsage.c_str();
    int exit_code = kExitOk;
    auto options = command_options({{"listen", true},
                                    {"port", true},
                                    {"group", true},
                                    {"dh-params", true},
                                    {"timeout", true},
                                    {"max-connections", true},
                                    {"max-connections-per-address", true},
                                    {"registration-rate", true},
                                    {"key-agreements", true},
                                    {"workers", true},
                                    {"http-port", true},
                                    {"http-listen", true},
                                    {"api-token-file", true},
                                    {"tls-cert", true},
                                    {"tls-key", true},
                                    {"allow-plain-http", false},
                                    {"http-idle-timeout", true},
                                    {"radius-port", true},
                                    {"radius-listen", true},
                                    {"radius-clients", true},
                                    {"allow-short-secret", false},
                                    {"radsec-port", true},
                                    {"radsec-listen", true},
                                    {"radsec-ca", true},
                                    {"allow-weak-group", false},
                                    {"peer-slow-after", true},
                                    {"peer-refuse-after", true},
                                    {"audit-keep-days", true},
                                    {"audit-keep-rows", true}},
                                   Rules::policy);
    auto args = parse_command(argc, argv, options, usage, exit_code);
    if (!args) {
        return exit_code;
    }
    if (!args->has("db") || !args->positionals.empty()) {
        return usage_error(usage, "serve needs --db FILE and no other arguments");
    }
    ServeConfig serve;
    // The fallback is the value ServeConfig already holds, so leaving the option out changes
    // nothing.
    serve.address = args->get("listen", serve.address);
    // Defaults go through parse_number as text, so a given value and a default take one path and
    // meet the same range. This group is parsed first; the checks below report the first bad one
    // in their own order.
    auto port = parse_number(args->get("port", n(kDefaultPort)), 0, 65535);
    auto timeout = parse_number(args->get("timeout", n(kDefaultTimeoutSeconds)), 1, 3600);
    auto max_connections =
        parse_number(args->get("max-connections", n(kDefaultMaxConnections)), 1, 100000);
    auto per_address =
        parse_number(args->get("max-connections-per-address", n(kDefaultMaxPerAddress)), 1, 100000);
    auto rate = parse_number(args->get("registration-rate", n(kDefaultRegistrationRate)), 1, 10000);
    // 0 means not given, and stands inside the range so that this fallback parses. A typed 0 is
    // told apart below with has().
    auto key_agreements = parse_number(args->get("key-agreements", "0"), 0, 64);
    auto workers = parse_number(args->get("workers", "0"), 0, 64);
    if (!port) {
        return usage_error(usage, "--port must be 0 to 65535");
    }
    if (!timeout) {
        return usage_error(usage, "--timeout must be 1 to 3600 seconds");
    }
    if (!max_connections) {
        return usage_error(usage, "--max-connections must be 1 to 100000");
    }
    if (!per_address) {
        return usage_error(usage, "--max-connections-per-address must be 1 to 100000");
    }
    if (!rate) {
        return usage_error(usage, "--registration-rate must be 1 to 10000 a second");
    }
    // Without the option the value is 0 and passes; "--key-agreements 0" is 0 as well, but has()
    // is true, so it is refused; 65 gives nothing and is refused by the first test, before the
    // dereference.
    if (!key_agreements || (args->has("key-agreements") && *key_agreements == 0)) {
        return usage_error(usage, "--key-agreements must be 1 to 64");
    }
    // The same rule: a 0 that gets through here can only be the fallback.
    if (!workers || (args->has("workers") && *workers == 0)) {
        return usage_error(usage, "--workers must be 1 to 64");
    }
    // The range checks above make this cast and the ones to int that follow lossless: the largest
    // bound among them is 100000.
    serve.port = static_cast<int>(*port);
    // The bound and the time hold for both ports, each on its own count.
    serve.registration_limits.max_connections = serve.api.server.max_connections =
        static_cast<int>(*max_connections);
    // RadSec has its own limits and copies them from serve.api.server further down, so these must
    // be set by then.
    serve.registration_limits.max_per_address = serve.api.server.max_per_address =
        static_cast<int>(*per_address);
    serve.registration_limits.per_address_rate = static_cast<double>(*rate);
    // A 0 is passed on to ask for the default, which the usage gives as half the workers.
    serve.registration_limits.key_budget = static_cast<int>(*key_agreements);
    // The option bounds a registration frame and an HTTP request alike; the RadSec block takes it
    // from here too.
    serve.registration_limits.frame_timeout = serve.api.server.frame_timeout =
        std::chrono::seconds(*timeout);
    serve.workers = static_cast<int>(*workers);
    // Unlike the counts above, 0 is a value the operator may type: no age limit here, no row limit
    // below. The top, 36500, is a hundred years of 365 days.
    auto keep_days = parse_number(args->get("audit-keep-days", n(kDefaultAuditKeepDays)), 0, 36500);
    auto keep_rows =
        parse_number(args->get("audit-keep-rows", n(kDefaultAuditKeepRows)), 0, 1000000000000);
    if (!keep_days) {
        return usage_error(usage, "--audit-keep-days must be 0 to 36500");
    }
    if (!keep_rows) {
        return usage_error(usage, "--audit-keep-rows must be 0 to 1000000000000");
    }
    serve.audit_table.keep = std::chrono::days(*keep_days);
    // Stored without a cast to int: the upper bound, 1000000000000, would not fit in 32 bits.
    serve.audit_table.max_rows = *keep_rows;

    // True when exactly one of the two is given; both or neither pass.
    if (args->has("tls-cert") != args->has("tls-key")) {
        return usage_error(usage, "--tls-cert and --tls-key go together");
    }
    // --radsec-listen counts here because it turns RadSec on by itself, with the default port.
    // --http-listen does not: it needs --http-port.
    if (args->has("tls-cert") && !args->has("http-port") && !args->has("radsec-port") &&
        !args->has("radsec-listen")) {
        return usage_error(usage, "--tls-cert and --tls-key go with --http-port or --radsec-port");
    }
    // Set outside the HTTP block, because RadSec uses the same certificate and may run without the
    // API. The tls.on() tests below depend on them.
    serve.api.tls.cert = args->get("tls-cert", "");
    serve.api.tls.key = args->get("tls-key", "");

    // Only --http-port turns the API on; there is no default port to fall back on.
    if (args->has("http-port")) {
        auto http_port = parse_number(args->get("http-port"), 0, 65535);
        if (!http_port) {
            return usage_error(usage, "--http-port must be 0 to 65535");
        }
        // Holds on loopback as well, so the API is not started without a token file.
        if (!args->has("api-token-file")) {
            return usage_error(usage, "--http-port needs --api-token-file FILE");
        }
        serve.http = true;
        serve.http_port = static_cast<int>(*http_port);
        serve.http_address = args->get("http-listen", serve.http_address);
        serve.token_file = args->get("api-token-file");
        const bool plain_beyond = !serve.api.tls.on() && !loopback_address(serve.http_address);
        // The flag lifts the refusal but not the fact: plain_beyond stays true and is passed on to
        // the console below.
        if (plain_beyond && !args->has("allow-plain-http")) {
            return usage_error(usage, "the API on " + serve.http_address +
                                          " would be plain HTTP beyond this machine: give "
                                          "--tls-cert and --tls-key (or --allow-plain-http)");
        }
        // The console would carry the token in the clear: it is refused there, saying why.
        serve.api.console.plain_beyond_loopback = plain_beyond;
        auto idle =
            parse_number(args->get("http-idle-timeout", n(kDefaultHttpIdleSeconds)), 1, 3600);
        if (!idle) {
            return usage_error(usage, "--http-idle-timeout must be 1 to 3600 seconds");
        }
        serve.api.server.idle_timeout = std::chrono::seconds(*idle);
    } else if (args->has("http-listen") || args->has("api-token-file") ||
               args->has("allow-plain-http") || args->has("http-idle-timeout")) {
        // Without --http-port these would do nothing, so they are refused and the missing option
        // is named.
        return usage_error(usage, "--http-listen, --api-token-file, --allow-plain-http and "
                                  "--http-idle-timeout go with --http-port");
    }

    // Either option is enough: --radius-listen alone brings in the default port through the
    // fallback, and --radius-port alone keeps the configured address.
    if (args->has("radius-port") || args->has("radius-listen")) {
        auto radius_port = parse_number(args->get("radius-port", n(kDefaultRadiusPort)), 0, 65535);
        if (!radius_port) {
            return usage_error(usage, "--radius-port must be 0 to 65535");
        }
        // The file is required here, while RadSec can do without it, since there a certificate can
        // name the client.
        if (!args->has("radius-clients")) {
            return usage_error(usage, "the RADIUS port needs --radius-clients FILE");
        }
        serve.radius = true;
        serve.radius_port = static_cast<int>(*radius_port);
        serve.radius_address = args->get("radius-listen", serve.radius_address);
        serve.radius_clients_file = args->get("radius-clients");
        // The option is a flag, so being present is its whole value.
        serve.radius_allow_short_secret = args->has("allow-short-secret");
    } else if (args->has("radius-clients") &&
               (args->has("radsec-port") || args->has("radsec-listen"))) {
        // RadSec alone: the file only names its peers by address.
        serve.radius_clients_file = args->get("radius-clients");
        // serve.radius is left as it was in this branch, so giving the clients file does not ask
        // for the UDP port.
        serve.radius_allow_short_secret = args->has("allow-short-secret");
    } else if (args->has("radius-clients") || args->has("allow-short-secret")) {
        // The branches above have taken every use of the clients file, so here it, or the flag,
        // would go unread.
        return usage_error(usage, "--radius-clients and --allow-short-secret go with "
                                  "--radius-port, --radius-listen or --radsec-port");
    }

    if (args->has("radsec-port") || args->has("radsec-listen")) {
        // Port 0 is allowed as for the other listeners and asks the system for a free one.
        auto radsec_port = parse_number(args->get("radsec-port", n(kDefaultRadsecPort)), 0, 65535);
        if (!radsec_port) {
            return usage_error(usage, "--radsec-port must be 0 to 65535");
        }
        // tls.on() looks at the same certificate as the API, set above whether or not --http-port
        // was given.
        if (!serve.api.tls.on() || !args->has("radsec-ca")) {
            return usage_error(usage, "RadSec needs --tls-cert, --tls-key and --radsec-ca FILE "
                                      "(the CA its clients' certificates chain to)");
        }
        serve.radsec = true;
        serve.radsec_port = static_cast<int>(*radsec_port);
        // radius_address holds --radius-listen's value if the RADIUS block took one, and otherwise
        // ServeConfig's default; that block must therefore stay above this one.
        serve.radsec_address = args->get("radsec-listen", serve.radius_address);
        serve.radsec_ca_file = args->get("radsec-ca");
        serve.radsec_limits.max_connections = serve.api.server.max_connections;
        serve.radsec_limits.max_per_address = serve.api.server.max_per_address;
        // By way of the API's limits, the one --timeout becomes the bound of both the TLS
        // handshake and a frame.
        serve.radsec_limits.handshake_timeout = serve.radsec_limits.frame_timeout =
            serve.api.server.frame_timeout;
    } else if (args->has("radsec-ca")) {
        return usage_error(usage, "--radsec-ca goes with --radsec-port or --radsec-listen");
    }

    // An alias: what is set through it below goes into `serve`, which run_server receives.
    RegistrationSettings& registration = serve.registration;
    // Refused instead of letting one win: the code below would take the file and drop --group
    // unnoticed.
    if (args->has("group") && args->has("dh-params")) {
        return usage_error(usage, "give --group or --dh-params, not both");
    }
    std::string error;
    if (args->has("dh-params")) {
        // A file that cannot be used exits with 1, whereas an unknown --group name is a usage
        // error, 2.
        auto group = load_dh_params(args->get("dh-params"), error);
        if (!group) {
            say(error);
            return Output::get().finish(kExitRefused);
        }
        registration.group = std::move(*group);
    } else {
        // Also the path when neither option is given: kDefaultGroup then goes through the same
        // lookup.
        auto group = named_dh_group(args->get("group", kDefaultGroup));
        if (!group) {
            return usage_error(usage, std::string("--group must be one of ") + kGroupNames);
        }
        registration.group = std::move(*group);
    }

    // Applies to a named group and to one from a file. With --allow-weak-group the && stops at its
    // left side and strong_group is not called.
    if (!args->has("allow-weak-group") && !strong_group(registration.group, error)) {
        say("refusing a weak DH group: " + error +
            " (--allow-weak-group offers it anyway, for tests)");
        return Output::get().finish(kExitRefused);
    }
    // The counterpart of Rules::policy in the option list above, where audit, enroll and resync
    // pass Rules::none.
    if (!read_rules(*args, registration.rules, error)) {
        return usage_error(usage, error);
    }
    // A copy, changed only in the two values that have options; the waiting and forgetting times
    // keep their defaults.
    policy::PeerLimitSettings peer_rules = kPeerLimitDefaults;
    auto slow_after = parse_number(args->get("peer-slow-after", n(peer_rules.slow_after)), 1, 1000);
    auto refuse_after =
        parse_number(args->get("peer-refuse-after", n(peer_rules.refuse_after)), 1, 10000);
    if (!slow_after || !refuse_after) {
        return usage_error(usage, "--peer-slow-after must be 1 to 1000 and --peer-refuse-after "
                                  "1 to 10000");
    }
    peer_rules.slow_after = static_cast<int>(*slow_after);
    peer_rules.refuse_after = static_cast<int>(*refuse_after);
    // Held by shared_ptr, so every copy of these settings counts wrong codes in the same
    // PeerLimit; separate ones would let an address start afresh.
    registration.peers = std::make_shared<policy::PeerLimit>(peer_rules);
    // Output is one object for the process and locks its audit state, so worker threads may call
    // this. It gives true until an audit write has failed, then probes for room.
    registration.audit_writable = [] { return Output::get().audit_writable(); };
    // Exits with 1, unlike the option checks above, and goes through finish so that --json still
    // gets its object.
    if (!read_database_options(*args, serve.database, error)) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    // What the service's connections find of the database's answers, for /readyz and for
    // refusing at once while it does not answer.
    serve.database.health = std::make_shared<StoreHealth>();
    // Made only now, because serve.database has to hold its options and the health object first.
    registration.databases = std::make_shared<DatabasePool>(serve.database, output_log());
    // Refuse to start on a database that cannot be used, rather than fail every registration;
    // the first worker to need one takes this one.
    if (!registration.databases->acquire(error)) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    // Everything checked above has passed; from here the exit code is run_server's.
    return run_server(serve);
}

} // namespace otpd

// What `serve` runs with, and every default it has, in one place: `serve --help` names these
// values, `serve` without options runs with them, and the settings the floors below are given
// come from here (their own structs hold no defaults, since they cannot see this header).
#pragma once

#include "api/http_api.h"
#include "policy/api_rate_limit.h"
#include "policy/peer_limit.h"
#include "service/log_fold.h"
#include "store/database_pool.h"
#include "transport/http_server.h"
#include "transport/radius_requests.h"
#include "transport/radsec_listener.h"
#include "transport/registration_listener.h"
#include "verify/audit_table.h"
#include "verify/batch_verifier.h"
#include "verify/readiness.h"
#include "verify/registration.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace otpd {

// The registration port.
inline constexpr const char* kDefaultListenAddress = "127.0.0.1";
inline constexpr int kDefaultPort = 7100;
inline constexpr const char* kDefaultGroup = "modp2048";

// Both ports, each on its own count: connections served at once (further peers wait to be
// accepted), and the time a frame, or an HTTP request from its first byte, has to arrive whole.
inline constexpr int kDefaultMaxConnections = 10000;
inline constexpr int kDefaultTimeoutSeconds = 10;
// Connections open at once from one address (an IPv6 /64) on each port: far more than one host
// of honest clients keeps open (a token registers over one; an API client's pool is a few dozen),
// far fewer than the bound above, so filling the table takes many addresses, not one.
inline constexpr int kDefaultMaxPerAddress = 128;
// New registration connections a second from one address (twice as many in a burst): a token
// opens one per registration and a script retrying at once a few, while each one makes the
// server compute a key agreement; beyond this an address gets its share of the key-agreement
// budget only by waiting its turn.
inline constexpr int kDefaultRegistrationRate = 50;
// Key pairs made ahead on idle worker time, each handed out once: enough for a burst of honest
// tokens to be greeted at once, few enough that they are never stale or a memory concern.
inline constexpr int kKeyPoolSize = 16;
// How long accepting rests when the process is out of descriptors.
inline constexpr std::chrono::milliseconds kDescriptorPause{250};

// Every database call (--db-timeout): a PostgreSQL statement or connection, or SQLite's wait
// for another process's write lock. Long enough for a loaded database's commit, short enough
// that a caller is told "try another server" well before it gives up itself.
inline constexpr std::chrono::milliseconds kDefaultDbTimeout{5000};

// /readyz: the database pinged every `every`, not ready when it does not answer within
// `within`; so a stall (and its end) shows within a second.
inline constexpr ReadinessProbe::Settings kReadinessDefaults{
    .every = std::chrono::milliseconds(200), .within = std::chrono::milliseconds(500)};

// Threads for the registrations' key agreement and database work when --workers is not given:
// one per core, at most this many.
inline constexpr int kMaxDefaultWorkers = 4;

// Wrong authorization codes from one address (--peer-slow-after, --peer-refuse-after).
inline constexpr policy::PeerLimitSettings kPeerLimitDefaults{
    .slow_after = 10, .refuse_after = 30, .max_wait_seconds = 60, .forget_seconds = 3600};

inline constexpr RegistrationListener::Limits kRegistrationLimits{
    .max_connections = kDefaultMaxConnections,
    .max_per_address = kDefaultMaxPerAddress,
    .per_address_rate = kDefaultRegistrationRate,
    // Half the workers, rounded up (serve fills it in from the worker count): a crowd that
    // keeps the budget busy still leaves the other workers to the registrations' database
    // steps and the other cores to the HTTP API.
    .key_budget = 0,
    .key_pool = kKeyPoolSize,
    .frame_timeout = std::chrono::seconds(kDefaultTimeoutSeconds),
    .descriptor_pause = kDescriptorPause,
};

// The HTTP API (off unless --http-port is given), on loopback as the registration port is.
// Anywhere else it speaks TLS (--tls-cert, --tls-key) unless --allow-plain-http is given.
inline constexpr const char* kDefaultHttpListenAddress = kDefaultListenAddress;
// A kept-alive API connection that has carried an authenticated request (--http-idle-timeout);
// one that has not is held to --timeout.
inline constexpr int kDefaultHttpIdleSeconds = 60;

// Chart.js for the console's overview, where Debian's libjs-chart.js puts it (the package
// depends on it); served at /console/vendor/chart.js.
inline constexpr const char* kDefaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

inline constexpr HttpServer::Limits kHttpLimits{
    .max_connections = kDefaultMaxConnections,
    .max_per_address = kDefaultMaxPerAddress,
    .frame_timeout = std::chrono::seconds(kDefaultTimeoutSeconds),
    .idle_timeout = std::chrono::seconds(kDefaultHttpIdleSeconds),
    .descriptor_pause = kDescriptorPause,
    .max_body = HttpApi::kMaxBody,
    .head = HttpLimits{}, // the reader's own; its body bound is max_body
    .max_in_flight = 64,
};

// Wrong or missing API tokens from one address.
inline constexpr ApiRateLimit::Settings kApiTokenLimitDefaults{
    .max_failures = 10, .window = std::chrono::seconds(60), .max_addresses = 10000};

// The service's messages: repeats of a kind within 10 s are folded into one line at the end of
// the window; 256 kinds are followed at once.
inline constexpr LogFold::Settings kLogFoldDefaults{.window = std::chrono::seconds(10),
                                                    .max_kinds = 256};

// The API's verifier: one committer, whatever has queued up to this many in one transaction.
inline constexpr BatchVerifier::Options kBatchDefaults{.committers = 1, .max_batch = 256};

// The RADIUS port (off unless --radius-port or --radius-listen is given), on loopback unless
// told otherwise, as the other ports are.
inline constexpr const char* kDefaultRadiusListenAddress = kDefaultListenAddress;
inline constexpr int kDefaultRadiusPort = 1812;
inline constexpr RadiusRequests::Limits kRadiusLimits{
    // Longer than any client's retransmissions of one request (radclient and pam_radius_auth
    // try 3 times a few seconds apart; FreeRADIUS's response_window is 30 s at most), shorter
    // than a token's step, so a retransmitted Accept never outlives its passcode by much.
    .duplicate_window = std::chrono::seconds(30),
    // A few hundred batches of the verifier; a client flood beyond it is dropped, not queued.
    .max_pending = 4096,
    .max_remembered = 65536,
    // A user typing a passcode from the token: a minute, two steps of it.
    .max_challenges = 4096,
    .challenge_lifetime = std::chrono::seconds(60),
};

// RADIUS over TLS (off unless --radsec-port is given), on the RADIUS port's address unless
// --radsec-listen says otherwise.
inline constexpr int kDefaultRadsecPort = 2083;
inline constexpr RadsecListener::Limits kRadsecLimits{
    .max_connections = kDefaultMaxConnections,
    .max_per_address = kDefaultMaxPerAddress,
    .handshake_timeout = std::chrono::seconds(kDefaultTimeoutSeconds),
    .frame_timeout = std::chrono::seconds(kDefaultTimeoutSeconds),
    // A front such as FreeRADIUS keeps one connection to each home server and sends nothing
    // while no user logs in; closing it sooner only makes the next login wait for a handshake.
    .idle_timeout = std::chrono::minutes(10),
    .descriptor_pause = kDescriptorPause,
    // As many as a FreeRADIUS front sends down one connection in a busy moment; a peer past it
    // waits for answers rather than fill the verifier's queue alone.
    .max_in_flight = 256,
};
// The audit records kept in the database for the API (--audit-keep-days, --audit-keep-rows):
// a month of them, and never more than a million rows (a few hundred MB), whichever is fewer;
// written in batches twice a second, and a minute of a busy server's kept while the database
// cannot take them. The audit log keeps every line whatever these say.
inline constexpr int kDefaultAuditKeepDays = 30;
inline constexpr std::int64_t kDefaultAuditKeepRows = 1000000;
inline constexpr AuditTable::Settings kAuditTableDefaults{
    .keep = std::chrono::days(kDefaultAuditKeepDays),
    .max_rows = kDefaultAuditKeepRows,
    .flush_every = std::chrono::milliseconds(500),
    .max_queued = 200000,
};
// How often the housekeeping timer has the records beyond those bounds pruned.
inline constexpr std::chrono::seconds kAuditPruneEvery{60};

struct ServeConfig {
    // The registration port.
    std::string address = kDefaultListenAddress;
    int port = kDefaultPort;
    RegistrationListener::Limits registration_limits = kRegistrationLimits;
    // 0: one per core, at most kMaxDefaultWorkers.
    int workers = 0;
    DatabaseOptions database;
    // The database pool is opened by `serve` once it has the database options; the rules are
    // the verifier's (policy/verifier.h), shared with the other commands.
    RegistrationSettings registration{
        .databases = nullptr,
        .group = {},
        .rules = {},
        .peers = std::make_shared<policy::PeerLimit>(kPeerLimitDefaults),
        .audit_writable = {},
    };

    // The HTTP API.
    bool http = false;
    std::string http_address = kDefaultHttpListenAddress;
    int http_port = 0;
    std::string token_file;
    HttpApi::Settings api{.server = kHttpLimits,
                          .tokens = kApiTokenLimitDefaults,
                          .tls = {},
                          .console = {.chart_js = kDefaultChartJs}};
    BatchVerifier::Options batch = kBatchDefaults;
    ReadinessProbe::Settings readiness = kReadinessDefaults;
    AuditTable::Settings audit_table = kAuditTableDefaults;

    // The RADIUS port.
    bool radius = false;
    std::string radius_address = kDefaultRadiusListenAddress;
    int radius_port = kDefaultRadiusPort;
    std::string radius_clients_file;
    bool radius_allow_short_secret = false;
    RadiusRequests::Limits radius_limits = kRadiusLimits;

    // RADIUS over TLS: the API's certificate (api.tls), the clients' CA.
    bool radsec = false;
    std::string radsec_address = kDefaultRadiusListenAddress;
    int radsec_port = kDefaultRadsecPort;
    std::string radsec_ca_file;
    RadsecListener::Limits radsec_limits = kRadsecLimits;
};

} // namespace otpd

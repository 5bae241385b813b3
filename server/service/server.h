// `serve` as a whole: the registration port on one event loop, a small worker pool for the
// key agreement and the database, stopped by SIGTERM/SIGINT.
#pragma once

#include "protocol/log.h"
#include "verify/api_verifier.h"
#include "verify/audit.h"
#include "verify/registration.h"

#include <memory>
#include <string>

namespace otpd {

struct ListenConfig {
    std::string address = "127.0.0.1";
    int port = 0;
    int max_connections = 10000;
    int workers = 0; // 0: as many as the machine has cores, at most 4
};

struct HttpConfig {
    bool enabled = false;
    std::string address = "127.0.0.1";
    int port = 0;
    std::string token_file;
};

// Messages (Output::note) and audit lines through the output layer, for the parts the service
// and the commands hand them to.
Log output_log();
AuditSink output_audit();

// Prints "listening on ADDR:PORT" once bound (then "http listening on ADDR:PORT" when the HTTP
// API is on) and serves until a signal; returns the exit code, after saying why it cannot start.
int run_server(const ListenConfig& listen, const ServeConfig& serve, const HttpConfig& http);

} // namespace otpd

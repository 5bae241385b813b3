// `serve` as a whole: the registration port on one event loop, a small worker pool for the
// key agreement and the database, stopped by SIGTERM/SIGINT.
#pragma once

#include "registration.h"

#include <string>

namespace otpd {

struct ListenConfig {
    std::string address = "127.0.0.1";
    int port = 0;
    int max_connections = 10000;
    int workers = 0; // 0: as many as the machine has cores, at most 4
};

// Prints "listening on ADDR:PORT" once bound and serves until a signal; returns the exit code.
int run_server(const ListenConfig& listen, const ServeConfig& serve);

} // namespace otpd

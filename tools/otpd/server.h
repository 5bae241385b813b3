// The listening side of `serve`: one thread per connection, bounded, stopped by SIGTERM/SIGINT.
#pragma once

#include "registration.h"

#include <string>

namespace otpd {

struct ListenConfig {
    std::string address = "127.0.0.1";
    int port = 0;
    int max_connections = 32;
};

// Prints "listening on ADDR:PORT" once bound and serves until a signal; returns the exit code.
int run_server(const ListenConfig& listen, const ServeConfig& serve);

} // namespace otpd

// A real PostgreSQL server for the tests: Debian's initdb and pg_ctl in a temporary folder,
// reached through a Unix socket inside it (no TCP port), run as the unprivileged `postgres` user
// when the tests run as root. One per test process, started on first use and stopped at exit.
#pragma once

#include <optional>
#include <string>

#include "temp_dir.h"

namespace otpd_test {

class PostgresServer {
  public:
    // The process's server; nothing, with `why` filled, when PostgreSQL cannot be started here.
    static PostgresServer* get(std::string& why);

    // A fresh, empty database; its libpq URL.
    std::string new_database();

    // Sends `signal` to the server and every process it runs (SIGSTOP stalls the whole server
    // as a hung host would, SIGCONT resumes it); false when its processes cannot be found.
    bool signal_all(int signal);

    ~PostgresServer();

  private:
    PostgresServer() = default;
    bool start(std::string& why);

    std::optional<kestro::testing::TempDir> folder_;
    std::string dir_;
    std::string socket_dir_;
    std::string data_dir_;
    bool running_ = false;
    int databases_ = 0;
};

} // namespace otpd_test

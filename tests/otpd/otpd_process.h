// Runs kestro-otpd as a child process: one-shot commands, and a server that is always killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace otpd_test {

struct CommandResult {
    int exit_code = -1; // -1 when the command did not end on its own
    std::string out;
    std::string err;
};

// Runs `kestro-otpd ARGS...` to completion (killed after 60 s), feeding `input` on stdin.
CommandResult run_otpd(const std::vector<std::string>& args, const std::string& input = "");

// A fresh directory under /tmp, removed with everything in it; path() is empty when it could not
// be made.
class TempDir {
  public:
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    kestro::testing::TempDir dir_{"kestro-otpd-test", "/tmp"};
    std::string path_ = dir_.Path().string();
};

// `kestro-otpd serve --port 0 ARGS...`; the port is read from its "listening on" line. The
// server's stderr goes to `log_path`. A `descriptor_limit` above 0 becomes the server's soft
// and hard RLIMIT_NOFILE, as `ulimit -n` would set it. The destructor kills it if it still runs.
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& args, const std::string& log_path,
                  int descriptor_limit = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return port_ != 0; }
    int port() const { return port_; }
    int pid() const { return pid_; }
    // With --http-port among the arguments: the port of its "http listening on" line.
    int http_port() const { return http_port_; }
    // With --radius-port among the arguments: the port of its "radius listening on" line.
    int radius_port() const { return radius_port_; }
    // With --radsec-port: the port of its "radsec listening on ADDR:PORT (tls)" line.
    int radsec_port() const { return radsec_port_; }
    const std::string& listening_line() const { return listening_line_; }

    // Sends `signal` and waits for the exit; the exit code, or -1 if it did not exit in time.
    int stop(int signal);

  private:
    int pid_ = -1;
    int port_ = 0;
    int http_port_ = 0;
    int radius_port_ = 0;
    int radsec_port_ = 0;
    std::string listening_line_;
};

std::string read_file(const std::string& path);

} // namespace otpd_test

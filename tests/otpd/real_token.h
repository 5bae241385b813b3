// The kestro command with the agent, for the tests and the load benchmark that build them
// (KESTRO_PROGRAM and KESTRO_AGENT_LIBRARY name the built files).
#pragma once

#include "otpd_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace otpd_test {

#if defined(KESTRO_PROGRAM) && defined(KESTRO_AGENT_LIBRARY)
// The kestro command with the agent, as a user runs them: a private copy of the program with
// its configuration beside it and a store of its own.
class RealToken {
  public:
    RealToken(const TempDir& dir, int port) : dir_(dir.path()) {
        std::filesystem::create_directories(dir_ / "bin");
        program_ = dir_ / "bin" / "kestro";
        std::filesystem::copy_file(KESTRO_PROGRAM, program_);
        std::ofstream(dir_ / "bin" / "KestroConfiguration.ini")
            << "[OTPServer]\nIP=127.0.0.1\nPort=" << port << "\n";
    }

    int run(const std::string& args, const std::string& input = "") {
        std::ofstream(dir_ / "stdin") << input;
        std::string command = "cd '" + dir_.string() + "' && KESTRO_HOME='" +
                              (dir_ / "home").string() + "' '" + program_.string() + "' " + args +
                              " <stdin >stdout 2>stderr";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out() const { return read_file((dir_ / "stdout").string()); }
    std::string err() const { return read_file((dir_ / "stderr").string()); }

  private:
    std::filesystem::path dir_;
    std::filesystem::path program_;
};
#endif

} // namespace otpd_test

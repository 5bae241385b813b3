/*
 * Forks the otpd binary with its standard streams redirected. run_otpd feeds stdin, gathers stdout
 * and stderr until both end, then reaps the child; ServerProcess reads stdout just long enough to
 * learn the ports, then keeps the pid for stop() and the destructor. Both share exec_otpd on the
 * child's side, and kill_and_reap for a child that has not ended. Once a wait has reaped a pid it
 * must not be signalled again, since the system may reuse it.
 */
#include "otpd_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace otpd_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void exec_otpd(const std::vector<std::string>& args) {
    // The server must not outlive a test binary that crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv;
    std::string program = KESTRO_OTPD_PATH;
    argv.push_back(program.data());
    // execv takes mutable char pointers, so the arguments are copied; argv points into `copy`,
    // which must not change size from here on.
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process.
    _exit(127);
}

// Outside both the exit codes 0 to 255 and the -1 for a signal, so the three results cannot be
// confused.
constexpr int kStillRunning = -2;

// Waits up to `timeout` for the child to exit: its exit code, -1 when a signal ended it, or
// kStillRunning.
int wait_exit(int pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        int rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (rc < 0) {
            return -1;
        }
        // Tested after waitpid, so a child that has already exited is noticed even with a timeout
        // of zero.
        if (Clock::now() > deadline) {
            return kStillRunning;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void kill_and_reap(int pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

CommandResult run_otpd(const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on descriptors 0 to 2, so the program keeps just those three. If
    // it inherited in[1] as well, it would never see the end of its own stdin.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    int pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_otpd(args);
    }
    // The parent has to drop its copies of the write ends, or the reads below would never report
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty()) {
        // Small enough for the pipe buffer.
        [[maybe_unused]] auto n = write(in[1], input.data(), input.size());
    }
    close(in[1]);

    CommandResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = Clock::now() + std::chrono::seconds(60);
    int open_pipes = 2;
    while (open_pipes > 0 && Clock::now() < deadline) {
        if (poll(fds, 2, 200) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A child that closed its end may show as POLLHUP without POLLIN; any event leads to
            // read, which then returns 0 and retires the pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
    // Closed pipes do not mean the child is gone, so it gets 5 s more to exit, also after the 60 s
    // deadline.
    result.exit_code = wait_exit(pid, std::chrono::seconds(5));
    if (result.exit_code == kStillRunning) {
        kill_and_reap(pid);
        result.exit_code = -1;
    }
    return result;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& log_path,
                             int descriptor_limit) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(log, 2);
        // Set between fork and exec, so the limit binds the server and leaves the test process's
        // own alone.
        if (descriptor_limit > 0) {
            rlimit limit{static_cast<rlim_t>(descriptor_limit),
                         static_cast<rlim_t>(descriptor_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<std::string> full = {"serve", "--port", "0"};
        full.insert(full.end(), args.begin(), args.end());
        exec_otpd(full);
    }
    close(out[1]);
    close(log);
    // The first line, and the HTTP API's, the RADIUS port's and RadSec's after it when they are
    // on; the server writes nothing else on stdout.
    std::size_t lines = 1;
    // With --http-port and --radius-port among the arguments, for instance, three newlines are
    // awaited.
    for (const auto& a : args) {
        lines += a == "--http-port" || a == "--radius-port" || a == "--radsec-port" ? 1 : 0;
    }
    auto lines_read = [&](const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    };
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    pollfd pfd{out[0], POLLIN, 0};
    while (!lines_read(line) && Clock::now() < deadline) {
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        // End of file means the server exited or closed stdout; leaving here spares a failed start
        // the full 30 s, and port_ stays 0.
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    for (const char* http_prefix : {"http listening on 127.0.0.1:", "http listening on [::1]:",
                                    "http listening on 0.0.0.0:"}) {
        if (auto at = line.find(http_prefix); at != std::string::npos) {
            http_port_ = std::atoi(line.c_str() + at + std::string_view(http_prefix).size());
        }
    }
    if (auto at = line.find("radius listening on "); at != std::string::npos) {
        auto end = line.find('\n', at);
        // The last colon before the line's end precedes the port, whatever colons an IPv6 address
        // holds: "[::1]:1812" gives 1812.
        radius_port_ = std::atoi(line.c_str() + line.rfind(':', end) + 1);
    }
    if (auto at = line.find("radsec listening on "); at != std::string::npos) {
        // This line goes on after the port, so the search ends at the first space behind the
        // address; it starts past the prefix, which has spaces itself.
        auto end = line.find(' ', at + std::string_view("radsec listening on ").size());
        radsec_port_ = std::atoi(line.c_str() + line.rfind(':', end) + 1);
    }
    listening_line_ = line.substr(0, line.find('\n'));
    // "listening on 127.0.0.1:PORT", or "[::1]:PORT" and the like on IPv6.
    const std::string prefix = "listening on ";
    // Matches at position 0 only, so an "http listening on" line is not taken for the main port.
    if (listening_line_.rfind(prefix, 0) == 0) {
        port_ = std::atoi(listening_line_.c_str() + listening_line_.rfind(':') + 1);
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill_and_reap(pid_);
    }
}

int ServerProcess::stop(int signal) {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, signal);
    int code = wait_exit(pid_, std::chrono::seconds(30));
    // pid_ is kept here, so the destructor still kills a server that ignored the signal.
    if (code == kStillRunning) {
        return -1;
    }
    pid_ = -1;
    return code;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace otpd_test

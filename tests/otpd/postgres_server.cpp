#include "postgres_server.h"

#include <libpq-fe.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace otpd_test {

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kPort = "5432"; // names the socket file only; no TCP listener is made
constexpr const char* kServerUser = "postgres";

// Runs `args` (as the server's user when we are root) with its output in `log`; its exit code.
int run(std::vector<std::string> args, const std::string& log) {
    if (geteuid() == 0) {
        args.insert(args.begin(), {"runuser", "-u", kServerUser, "--"});
    }
    pid_t pid = fork();
    if (pid == 0) {
        FILE* out = std::fopen(log.c_str(), "a");
        if (out != nullptr) {
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when the exec failed. _exit skips the exit handlers and static destructors
        // copied from the parent, which must not run in the child.
        _exit(127);
    }
    int status = 0;
    // A failed fork or a death by signal gives -1, so callers that test for non-zero see it as a
    // failure too.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// libpq takes a host that begins with a slash as the directory of a Unix socket, hence the empty
// host part before the database name.
std::string url_for(const std::string& socket_dir, const std::string& database) {
    return "postgresql:///" + database + "?host=" + socket_dir + "&port=" + kPort +
           "&user=" + kServerUser;
}

} // namespace

PostgresServer* PostgresServer::get(std::string& why) {
    static std::unique_ptr<PostgresServer> server;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failure is remembered and later calls get the same reason
        // without trying again.
        tried = true;
        // The constructor is private, so std::make_unique could not call it. If start() fails, `s`
        // is destroyed here and takes its folder with it.
        auto s = std::unique_ptr<PostgresServer>(new PostgresServer());
        if (s->start(failure)) {
            server = std::move(s);
        }
    }
    why = failure;
    return server.get();
}

bool PostgresServer::start(std::string& why) {
    std::string initdb = std::string(kBin) + "/initdb";
    if (access(initdb.c_str(), X_OK) != 0) {
        why = std::string("PostgreSQL is not installed (no ") + initdb +
              "; scripts/deps.sh installs it)";
        return false;
    }
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (owner == 0) {
        passwd* pw = getpwnam(kServerUser);
        if (pw == nullptr) {
            why = "running as root and there is no 'postgres' user to run PostgreSQL as";
            return false;
        }
        owner = pw->pw_uid;
        group = pw->pw_gid;
    }
    // In /tmp whatever TMPDIR says: the server's Unix socket is made inside, and a socket's path
    // has room for 107 bytes only.
    folder_.emplace("kestro-otpd-pg", "/tmp");
    if (folder_->Path().empty()) {
        why = "cannot make a temporary folder";
        return false;
    }
    dir_ = folder_->Path().string();
    data_dir_ = dir_ + "/data";
    socket_dir_ = dir_ + "/socket";
    // The server's user must reach its folders; nobody else may list them.
    chmod(dir_.c_str(), 0711);
    mkdir(data_dir_.c_str(), 0700);
    mkdir(socket_dir_.c_str(), 0700);
    if (chown(data_dir_.c_str(), owner, group) != 0 ||
        chown(socket_dir_.c_str(), owner, group) != 0) {
        why = "cannot hand the temporary folder to the 'postgres' user";
        return false;
    }
    std::string log = socket_dir_ + "/setup.log";
    if (run({initdb, "-D", data_dir_, "-A", "trust", "-U", kServerUser}, log) != 0) {
        why = "initdb failed";
        return false;
    }
    // Without -l pg_ctl would keep our output open; the server's log stays in its folder.
    if (run({std::string(kBin) + "/pg_ctl", "-D", data_dir_, "-l", socket_dir_ + "/server.log",
             "-o", "-p " + std::string(kPort) + " -k " + socket_dir_ + " -c listen_addresses=",
             "-w", "-t", "60", "start"},
            log) != 0) {
        why = "pg_ctl start failed";
        return false;
    }
    running_ = true;
    return true;
}

std::string PostgresServer::new_database() {
    std::string name = "otpd" + std::to_string(++databases_);
    // CREATE DATABASE needs a connection to some existing database, and initdb always makes one
    // called postgres.
    PGconn* conn = PQconnectdb(url_for(socket_dir_, "postgres").c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
        PQclear(PQexec(conn, ("CREATE DATABASE " + name).c_str()));
    }
    PQfinish(conn);
    return url_for(socket_dir_, name);
}

bool PostgresServer::signal_all(int signal) {
    std::ifstream pid_file(data_dir_ + "/postmaster.pid");
    long postmaster = 0;
    if (!(pid_file >> postmaster) || postmaster <= 0) {
        return false;
    }
    // The postmaster first, so that it starts no process the rest would miss.
    std::vector<long> pids = {postmaster};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": the command may hold spaces, not a ')'.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == postmaster) {
            pids.push_back(std::stol(name));
        }
    }
    bool all = true;
    for (long pid : pids) {
        all = ::kill(static_cast<pid_t>(pid), signal) == 0 && all;
    }
    return all;
}

PostgresServer::~PostgresServer() {
    if (running_) {
        run({std::string(kBin) + "/pg_ctl", "-D", data_dir_, "-m", "immediate", "-w", "stop"},
            "/dev/null");
    }
    // The folder goes with folder_, once the server has stopped.
}

} // namespace otpd_test

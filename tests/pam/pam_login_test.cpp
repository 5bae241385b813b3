// pam_kestro as a PAM application loads it: pamtester runs a stack the test writes in
// /etc/pam.d (and removes), answering the prompt from a pipe, against a real kestro-otpd over
// TLS on a certificate made here and a token registered by the real kestro program.
#include "otpd_fixture.h"
#include "real_token.h"
#include "test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace otpd_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kApiToken = "pam-t0k3n-0123456789abcdef0123456789";
constexpr const char* kPamtester = "/usr/bin/pamtester";
constexpr const char* kValgrind = "/usr/bin/valgrind";
constexpr const char* kRemoteHost = "client.example.org";
// pam_strerror's words (Linux-PAM's), as pamtester prints them; kUnavailable is
// PAM_AUTHINFO_UNAVAIL.
constexpr const char* kSuccess = "successfully authenticated";
constexpr const char* kAuthErr = "Authentication failure";
constexpr const char* kUnavailable = "Authentication service cannot retrieve authentication info";
constexpr const char* kServiceErr = "Error in service module";

// /etc/pam.d/NAME for the life of the object: PAM reads stacks only from there.
class PamService {
  public:
    explicit PamService(const std::string& auth_lines) {
        static int count = 0;
        name_ = "kestro-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        std::ofstream(path()) << auth_lines << "account required pam_permit.so\n"
                              << "session required pam_permit.so\n";
    }
    ~PamService() { std::filesystem::remove(path()); }
    PamService(const PamService&) = delete;
    PamService& operator=(const PamService&) = delete;

    const std::string& name() const { return name_; }

  private:
    std::string path() const { return "/etc/pam.d/" + name_; }
    std::string name_;
};

struct PamRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    double seconds = 0;
};

// A loopback port that takes connections into its backlog and never answers them.
class SilentPort {
  public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentPort() { close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    int port() const { return port_; }
    // Whether anybody has connected.
    bool knocked() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class PamLoginTest : public OtpdTest {
  protected:
    void SetUp() override {
#if !defined(KESTRO_PROGRAM)
        GTEST_SKIP() << "the kestro program is not part of this build";
#else
        // The stacks live in /etc/pam.d and the token file must be root's: as PAM's hosts run.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, to write /etc/pam.d and own the token file";
        }
        ASSERT_EQ(access(kPamtester, X_OK), 0)
            << "pamtester is not installed: apt-get install pamtester (scripts/deps.sh)";
        std::ofstream(token_file) << kApiToken << "\n";
        chmod(token_file.c_str(), 0600);
        ASSERT_TRUE(make_certificate(cert, key, "otpd", -60, 3600));
        enroll(login, "CODE123456");
        server = serve({"--group", "modp1024", "--http-port", "0", "--api-token-file", token_file,
                        "--tls-cert", cert, "--tls-key", key, "--audit-log", audit});
        ASSERT_TRUE(server->started()) << server_log();
        ASSERT_NE(server->http_port(), 0) << server_log();
        url = "https://127.0.0.1:" + std::to_string(server->http_port());

        token = std::make_unique<RealToken>(token_dir, server->port());
        ASSERT_EQ(token->run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY), 0) << token->err();
        ASSERT_EQ(token->run("register --id " + login + " --auth-code -", "CODE123456\n"), 0)
            << token->err() << server_log();
        ASSERT_EQ(token->run("set-pin --stdin", kSecrets), 0) << token->err();
#endif
    }

    // A passcode of the token's current step.
    std::string passcode() {
        EXPECT_EQ(token->run("passcode --json --stdin", kSecrets), 0) << token->err();
        auto answer = nlohmann::json::parse(read_file(token_dir.file("stdout")), nullptr, false);
        return answer.is_object() ? answer.value("passcode", std::string()) : std::string();
    }

    // The module's line with `options` after url=, token_file= and ca_file=.
    std::string line(const std::string& control, const std::string& options = "") const {
        return "auth " + control + " " + PAM_KESTRO_MODULE + " url=" + url +
               " token_file=" + token_file + " ca_file=" + cert + " " + options + "\n";
    }

    // `pamtester SERVICE USER authenticate`, answering its prompts with `answer`.
    PamRun pamtester(const PamService& service, const std::string& user, const std::string& answer,
                     const std::string& wrapper = "") {
        PamRun run;
        std::string command = wrapper + kPamtester + " -v -I rhost=" + kRemoteHost + " " +
                              service.name() + " '" + user + "' authenticate >'" +
                              dir.file("pam.out") + "' 2>'" + dir.file("pam.err") + "'";
        auto start = Clock::now();
        FILE* pipe = popen(command.c_str(), "w");
        if (pipe == nullptr) {
            return run;
        }
        std::fputs((answer + "\n").c_str(), pipe);
        int status = pclose(pipe);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(dir.file("pam.out"));
        run.err = read_file(dir.file("pam.err"));
        return run;
    }

    // The audit log's last line.
    nlohmann::json last_audit_line() const {
        std::string log = read_file(audit);
        auto end = log.find_last_not_of('\n');
        auto start = log.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        return nlohmann::json::parse(log.substr(start, end + 1 - start), nullptr, false);
    }

    static bool says(const PamRun& run, const std::string& text) {
        return (run.out + run.err).find(text) != std::string::npos;
    }

    const std::string kSecrets = "KEY-0123456789ABCDEF\n135790\n";
    std::string login = "alice"; // the enrolled user whose token is registered
    std::string token_file = dir.file("api.token");
    std::string cert = dir.file("otpd.crt");
    std::string key = dir.file("otpd.key");
    std::string audit = dir.file("audit.log");
    std::string url;
    std::unique_ptr<ServerProcess> server;
    TempDir token_dir;
    std::unique_ptr<RealToken> token;
};

TEST_F(PamLoginTest, TheTokensPasscodeIsAcceptedOnceAndAReplayOrAWrongOneIsRefusedInWords) {
    PamService service(line("required"));
    std::string code = passcode();
    ASSERT_FALSE(code.empty());

    PamRun accepted = pamtester(service, "alice", code);
    EXPECT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err << server_log();
    EXPECT_TRUE(says(accepted, kSuccess)) << accepted.out << accepted.err;
    EXPECT_TRUE(says(accepted, "Passcode: ")) << accepted.out << accepted.err;
    // The server's audit line names the login the module asked for.
    auto line = last_audit_line();
    EXPECT_EQ(line["outcome"], "ok") << line.dump();
    EXPECT_EQ(line["service"], service.name()) << line.dump();
    EXPECT_EQ(line["rhost"], kRemoteHost) << line.dump();

    PamRun replayed = pamtester(service, "alice", code);
    EXPECT_NE(replayed.exit_code, 0);
    EXPECT_TRUE(says(replayed, kAuthErr)) << replayed.out << replayed.err;
    EXPECT_TRUE(says(replayed, "passcode already used; wait for the next one"))
        << replayed.out << replayed.err;

    std::string wrong = code;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    PamRun refused = pamtester(service, "alice", wrong);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_TRUE(says(refused, kAuthErr)) << refused.out << refused.err;
    EXPECT_TRUE(says(refused, "wrong passcode")) << refused.out << refused.err;
    // Nothing the user typed reaches what the module says.
    EXPECT_FALSE(says(refused, wrong));
}

TEST_F(PamLoginTest, AnUnenrolledUserIsRefusedOrPassedOnToTheNextModuleAsTheSiteChooses) {
    struct Case {
        const char* option;
        bool logged_in; // by the pam_permit below
    } cases[] = {{"", false}, {"unenrolled=deny", false}, {"unenrolled=ignore", true}};
    for (const Case& c : cases) {
        PamService service(line("[success=done ignore=ignore default=die]", c.option) +
                           "auth required pam_permit.so\n");
        PamRun run = pamtester(service, "mallory", "123456");
        EXPECT_EQ(run.exit_code == 0, c.logged_in) << c.option << ": " << run.out << run.err;
        EXPECT_TRUE(says(run, c.logged_in ? kSuccess : kAuthErr)) << c.option << run.err;
    }
}

TEST_F(PamLoginTest, NoAnswerFromTheServerIsAuthinfoUnavailWithinTheTimeout) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port());
    const std::string stopped_url = url;
    ASSERT_EQ(server->stop(SIGTERM), 0);
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {{"server stopped", stopped_url}, {"server never answers", silent_url}};
    for (const Case& c : cases) {
        url = c.url;
        PamService service(line("required", "timeout=1"));
        PamRun run = pamtester(service, "alice", "123456");
        EXPECT_NE(run.exit_code, 0) << c.what;
        EXPECT_TRUE(says(run, kUnavailable)) << c.what << ": " << run.out << run.err;
        EXPECT_TRUE(says(run, "the passcode server cannot be reached")) << c.what << run.err;
        // Bounded by the timeout, with room for a loaded machine: not left hanging.
        EXPECT_LT(run.seconds, 6.0) << c.what;
    }
    EXPECT_TRUE(silent.knocked());
}

TEST_F(PamLoginTest, AnUnsafeTokenFileIsRefusedBeforeAnythingIsAskedOrSent) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    url = "https://127.0.0.1:" + std::to_string(silent.port());
    struct Case {
        mode_t mode;
        uid_t owner;
    } cases[] = {{0644, 0}, {0640, 0}, {0600, 65534}};
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(token_file.c_str(), c.mode), 0);
        ASSERT_EQ(chown(token_file.c_str(), c.owner, 0), 0);
        PamService service(line("required"));
        PamRun run = pamtester(service, "alice", "123456");
        EXPECT_NE(run.exit_code, 0);
        EXPECT_TRUE(says(run, kServiceErr)) << std::oct << c.mode << ": " << run.out << run.err;
        EXPECT_FALSE(says(run, "Passcode")) << std::oct << c.mode;
    }
    EXPECT_FALSE(silent.knocked());
    ASSERT_EQ(chown(token_file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(token_file.c_str(), 0600), 0);
}

// libcurl would write the TLS keys to the file SSLKEYLOGFILE names: in sudo, a file of the
// calling user's choosing.
TEST_F(PamLoginTest, AKeyLogFileInTheEnvironmentIsRefusedBeforeAnythingIsSent) {
    SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    url = "https://127.0.0.1:" + std::to_string(silent.port());
    PamService service(line("required"));
    std::string keys = dir.file("tls.keys");
    PamRun run = pamtester(service, login, "123456", "SSLKEYLOGFILE='" + keys + "' ");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(says(run, kServiceErr)) << run.out << run.err;
    EXPECT_FALSE(silent.knocked());
    EXPECT_FALSE(std::filesystem::exists(keys));
}

TEST_F(PamLoginTest, AServerCertificateNotSignedByTheCaFileIsRefusedAndThePasscodeKept) {
    std::string other = dir.file("other.crt");
    ASSERT_TRUE(make_certificate(other, dir.file("other.key"), "otpd", -60, 3600));
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    {
        std::string trusted = cert;
        cert = other;
        PamService service(line("required"));
        cert = trusted;
        PamRun run = pamtester(service, "alice", code);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_TRUE(says(run, kUnavailable)) << run.out << run.err;
    }
    // It never reached the server: the same passcode still logs in.
    PamService service(line("required"));
    PamRun run = pamtester(service, "alice", code);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err << server_log();
}

// The module through whole pamtester runs under valgrind's memcheck, accepted and refused: no
// error, and nothing of the module's left unfreed (PAM, libcurl and OpenSSL keep some memory
// reachable until exit, by design; only what nothing points to any more is a leak).
TEST_F(PamLoginTest, UnderValgrindAnAcceptedAndARefusedRunHaveNoErrorAndNoLeak) {
    ASSERT_EQ(access(kValgrind, X_OK), 0) << "valgrind is missing: apt-get install valgrind";
    PamService service(line("required"));
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    struct Case {
        const char* what;
        std::string answer;
        int exit_code;
    } cases[] = {{"accepted", code, 0}, {"replayed", code, 1}};
    for (const Case& c : cases) {
        std::string report = dir.file(std::string("valgrind-") + c.what + ".log");
        PamRun run = pamtester(service, login, c.answer,
                               std::string(kValgrind) +
                                   " --quiet --leak-check=full --show-leak-kinds=definite,indirect"
                                   " --errors-for-leak-kinds=definite,indirect"
                                   " --error-exitcode=99 --log-file='" +
                                   report + "' ");
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.out << run.err;
        EXPECT_EQ(read_file(report), "") << c.what;
    }
}

// A real sshd on a loopback port with a PAM service of its own: sshd names its PAM service after
// the name it was started by, so a link named after the test's service runs it with that stack
// and the machine's sshd configuration is never read. It logs in root, the one account every
// machine has, with a key of the test's and the token's passcode.
class SshLoginTest : public PamLoginTest {
  protected:
    SshLoginTest() { login = "root"; }

    void TearDown() override {
        if (sshd_pid > 0) {
            kill(sshd_pid, SIGTERM);
            waitpid(sshd_pid, nullptr, 0);
        }
        if (made_run_sshd) {
            std::filesystem::remove("/run/sshd");
        }
    }

    // Starts sshd for `service` with `methods`; false when it does not come up.
    bool start_sshd(const PamService& service, const std::string& methods) {
        for (const char* tool :
             {kSshd, "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/sshpass"}) {
            EXPECT_EQ(access(tool, X_OK), 0)
                << tool << " is missing: apt-get install openssh-server sshpass (scripts/deps.sh)";
            if (access(tool, X_OK) != 0) {
                return false;
            }
        }
        // sshd's privilege separation needs it; it is made only when missing, and removed then.
        if (!std::filesystem::exists("/run/sshd")) {
            made_run_sshd = std::filesystem::create_directory("/run/sshd");
            chmod("/run/sshd", 0755);
        }
        std::string keys = "/usr/bin/ssh-keygen -q -t ed25519 -N '' -f '" + dir.file("host_key") +
                           "' && /usr/bin/ssh-keygen -q -t ed25519 -N '' -f '" +
                           dir.file("client_key") + "' && cp '" + dir.file("client_key.pub") +
                           "' '" + dir.file("authorized_keys") + "'";
        if (std::system(keys.c_str()) != 0) {
            return false;
        }
        {
            SilentPort probe; // a free port, given back at once
            ssh_port = probe.port();
        }
        std::ofstream(dir.file("sshd_config"))
            << "Port " << ssh_port << "\nListenAddress 127.0.0.1\nHostKey " << dir.file("host_key")
            << "\nPidFile " << dir.file("sshd.pid") << "\nUsePAM yes\n"
            << "KbdInteractiveAuthentication yes\nPasswordAuthentication no\n"
            << "PubkeyAuthentication yes\nAuthorizedKeysFile " << dir.file("authorized_keys")
            << "\nStrictModes no\nPermitRootLogin yes\nAllowUsers root\n"
            << "AuthenticationMethods " << methods << "\n";
        std::string link = dir.file(service.name());
        std::filesystem::create_symlink(kSshd, link);
        sshd_pid = fork();
        if (sshd_pid == 0) {
            int log = open(dir.file("sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            execl(link.c_str(), link.c_str(), "-D", "-e", "-f", dir.file("sshd_config").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (read_file(dir.file("sshd.log")).find("Server listening") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // `ssh root@127.0.0.1 true` answering the passcode prompt with `code` (through sshpass, on
    // its standard input); with the test's key when `with_key`. Its exit code.
    int ssh(const std::string& code, bool with_key) {
        std::string command =
            "/usr/bin/sshpass -P Passcode /usr/bin/ssh -F /dev/null -p " +
            std::to_string(ssh_port) +
            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10"
            " -o NumberOfPasswordPrompts=1 -o IdentitiesOnly=yes -o PreferredAuthentications=" +
            (with_key ? "publickey,keyboard-interactive -i '" + dir.file("client_key") + "'"
                      : std::string("keyboard-interactive")) +
            " root@127.0.0.1 true >'" + dir.file("ssh.out") + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "w");
        if (pipe == nullptr) {
            return -1;
        }
        std::fputs((code + "\n").c_str(), pipe);
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::size_t verifies() const {
        std::string log = read_file(audit);
        std::size_t count = 0;
        for (auto at = log.find("\"event\":\"verify\""); at != std::string::npos;
             at = log.find("\"event\":\"verify\"", at + 1)) {
            ++count;
        }
        return count;
    }

    static constexpr const char* kSshd = "/usr/sbin/sshd";
    int sshd_pid = -1;
    int ssh_port = 0;
    bool made_run_sshd = false;
};

TEST_F(SshLoginTest, KeyAndPasscodeLogInAndTheSamePasscodeAgainOrNoKeyDoNot) {
    PamService service(line("required"));
    ASSERT_TRUE(start_sshd(service, "publickey,keyboard-interactive"))
        << read_file(dir.file("sshd.log"));
    std::string code = passcode();
    ASSERT_FALSE(code.empty());

    // Without the key sshd never gets as far as the passcode: nothing is asked of the server.
    EXPECT_NE(ssh(code, false), 0) << read_file(dir.file("ssh.out"));
    EXPECT_EQ(verifies(), 0u) << read_file(audit);

    EXPECT_EQ(ssh(code, true), 0) << read_file(dir.file("ssh.out"))
                                  << read_file(dir.file("sshd.log")) << server_log();
    auto line = last_audit_line();
    EXPECT_EQ(line["outcome"], "ok") << line.dump();
    EXPECT_EQ(line["service"], service.name()) << line.dump();
    EXPECT_EQ(line["rhost"], "127.0.0.1") << line.dump();

    EXPECT_NE(ssh(code, true), 0) << read_file(dir.file("ssh.out"));
    EXPECT_EQ(last_audit_line()["outcome"], "replayed") << read_file(audit);
}

} // namespace
} // namespace otpd_test

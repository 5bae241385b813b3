// pam_kestro as a PAM application loads it: pamtester runs a stack the test writes in
// /etc/pam.d (and removes), answering the prompt from a pipe, against a real kestro-otpd over
// TLS on a certificate made here and a token registered by the real kestro program.
#include "otpd_fixture.h"
#include "real_token.h"
#include "test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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
        std::vector<std::string> args = {"--group",          "modp1024", "--http-port", "0",
                                         "--api-token-file", token_file, "--tls-cert",  cert,
                                         "--tls-key",        key,        "--audit-log", audit};
        args.insert(args.end(), rules.begin(), rules.end());
        server = serve(args);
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

    // The number of verifies in the audit log: whether the server was asked at all.
    std::size_t verifies() const {
        std::string log = read_file(audit);
        std::size_t count = 0;
        for (auto at = log.find("\"event\":\"verify\""); at != std::string::npos;
             at = log.find("\"event\":\"verify\"", at + 1)) {
            ++count;
        }
        return count;
    }

    const std::string kSecrets = "KEY-0123456789ABCDEF\n135790\n";
    std::vector<std::string> rules; // the server's, besides what every test gives it
    std::string login = "alice";    // the enrolled user whose token is registered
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
        // Bounded by the timeout, with room for a loaded machine (6 s seen under a sanitizer
        // build's parallel suite, 1 s when quiet): not left hanging, which would be minutes.
        EXPECT_LT(run.seconds, 20.0) << c.what;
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

// SHA-256 of `text`, in hex, as sha256sum prints it.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// Stacks around the module, one run each against the same user, in order: what a module above
// collected, what the modules below see, the prompt, and each of the server's refusals with the
// return code a site builds on and the words the user is told. The server locks after one wrong
// passcode, for ten minutes.
class PamStackTest : public PamLoginTest {
  protected:
    PamStackTest() { rules = {"--max-failures", "1", "--lock-seconds", "600"}; }
};

TEST_F(PamStackTest, WhatModulesAroundItSeeAndEachRefusalsCodeAndWords) {
    // pam_exec with expose_authtok stands for a module that collects a password (pam_unix, a
    // display manager's field) without a system account: with nothing in PAM_AUTHTOK it asks
    // "Password: " itself and leaves the answer there. Below the module it tells what it was
    // given: a digest of it, kept in the test's folder.
    const std::string take = dir.file("take.sh");
    const std::string seen = dir.file("seen.sh");
    const std::string digest = dir.file("seen.digest");
    std::ofstream(take) << "#!/bin/sh\ncat >/dev/null\n";
    std::ofstream(seen) << "#!/bin/sh\ntr -d '\\000' | sha256sum >'" << digest << "'\n";
    chmod(take.c_str(), 0700);
    chmod(seen.c_str(), 0700);
    const std::string collect = "auth required pam_exec.so expose_authtok " + take + "\n";
    const std::string below = "auth required pam_exec.so expose_authtok " + seen + "\n";

    const std::string wrong_token_file = dir.file("wrong.token");
    write_secret(wrong_token_file, "another-t0k3n-of-the-same-length-000\n");
    // A server that cannot write its audit log answers 503 rather than deciding unrecorded.
    ServerProcess full({"--db", db, "--group", "modp1024", "--http-port", "0", "--api-token-file",
                        token_file, "--tls-cert", cert, "--tls-key", key, "--audit-log",
                        "/dev/full"},
                       dir.file("full.log"));
    ASSERT_NE(full.http_port(), 0) << read_file(dir.file("full.log"));
    const std::string full_url = "https://127.0.0.1:" + std::to_string(full.http_port());

    const std::string code = passcode();
    ASSERT_FALSE(code.empty());
    std::string wrong = code;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string kReplayed = "passcode already used; wait for the next one";
    constexpr const char* kLockEnd = "<the lock's end>";

    struct Row {
        const char* what = {};
        std::string above = {};   // stack lines before the module
        std::string options = {}; // the module's own
        std::string below = {};   // stack lines after it
        std::string typed = {};   // a line for each prompt
        const char* result = {};  // pam_strerror's words, as pamtester prints them
        std::string told = {};    // to the user as an error message; empty: nothing
        std::vector<std::string> asked = {};
        std::vector<std::string> not_asked = {};
        bool reaches_server = true; // the verify is decided and in the audit log
        std::string url = {};       // else the server's
        std::string token = {};     // else the right token file
        std::string below_saw = {}; // what the module below got in PAM_AUTHTOK
    };
    const Row rows[] = {
        {.what = "try_first_pass takes what a module above collected",
         .above = collect,
         .options = "try_first_pass",
         .typed = code,
         .result = kSuccess,
         .asked = {"Password: "},
         .not_asked = {"Passcode: "}},
        {.what = "use_first_pass takes it too: the same passcode again is a replay",
         .above = collect,
         .options = "use_first_pass",
         .typed = code,
         .result = kAuthErr,
         .told = kReplayed,
         .asked = {"Password: "},
         .not_asked = {"Passcode: "}},
        {.what = "try_first_pass with nothing collected asks",
         .options = "try_first_pass",
         .typed = code,
         .result = kAuthErr,
         .told = kReplayed,
         .asked = {"Passcode: "},
         .not_asked = {"Password: "}},
        {.what = "use_first_pass with nothing collected fails without asking or sending",
         .options = "use_first_pass",
         .typed = code,
         .result = kAuthErr,
         .not_asked = {"Passcode: "},
         .reaches_server = false},
        {.what = "a prompt of the site's",
         .options = "[prompt=One-time code: ]",
         .typed = code,
         .result = kAuthErr,
         .told = kReplayed,
         .asked = {"One-time code: "},
         .not_asked = {"Passcode: "}},
        {.what = "forward_pass leaves the passcode for the module below",
         .options = "forward_pass",
         .below = below,
         .typed = code,
         .result = kAuthErr,
         .told = kReplayed,
         .asked = {"Passcode: "},
         .not_asked = {"Password: "},
         .below_saw = code},
        {.what = "without forward_pass the module below asks for its own",
         .below = below,
         .typed = code + "\nthe-unix-password",
         .result = kAuthErr,
         .told = kReplayed,
         .asked = {"Passcode: ", "Password: "},
         .below_saw = "the-unix-password"},
        {.what = "a token the server refuses (401) is the module's setup at fault",
         .typed = code,
         .result = kServiceErr,
         .asked = {"Passcode: "},
         .reaches_server = false,
         .token = wrong_token_file},
        {.what = "a server answering 503 is no answer",
         .typed = code,
         .result = kUnavailable,
         .told = "the passcode server cannot be reached",
         .asked = {"Passcode: "},
         .reaches_server = false,
         .url = full_url},
        {.what = "a wrong passcode, which locks",
         .typed = wrong,
         .result = kAuthErr,
         .told = "wrong passcode",
         .asked = {"Passcode: "}},
        {.what = "locked: told until when, in local time",
         .typed = code,
         .result = kAuthErr,
         .told = kLockEnd,
         .asked = {"Passcode: "}},
    };
    const std::string server_url = url;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(digest);
        url = row.url.empty() ? server_url : row.url;
        const std::string right_token_file = token_file;
        token_file = row.token.empty() ? right_token_file : row.token;
        PamService service(row.above + line("required", row.options) + row.below);
        url = server_url;
        token_file = right_token_file;
        std::size_t before = verifies();
        // The host's local time is five and a half hours ahead of UTC: a lock's end told in
        // UTC, or in the zone the test runs in, shows.
        PamRun run = pamtester(service, login, row.typed, "TZ=IST-5:30 ");

        EXPECT_TRUE(says(run, row.result)) << run.out << run.err;
        EXPECT_EQ(run.exit_code == 0, std::string(row.result) == kSuccess);
        for (const std::string& prompt : row.asked) {
            EXPECT_TRUE(says(run, prompt)) << prompt << ": " << run.out << run.err;
        }
        for (const std::string& prompt : row.not_asked) {
            EXPECT_FALSE(says(run, prompt)) << prompt << ": " << run.out << run.err;
        }
        EXPECT_EQ(verifies(), before + (row.reaches_server ? 1 : 0)) << read_file(audit);
        std::string told = row.told;
        if (told == kLockEnd) {
            // The end the wrong passcode set, rounded up to the minute, at UTC+05:30.
            std::int64_t until = last_audit_line().value("lockedUntil", std::int64_t{0});
            ASSERT_GT(until, 0) << read_file(audit);
            std::time_t end = static_cast<std::time_t>((until + 59) / 60 * 60 + 19800);
            std::time_t now = std::time(nullptr) + 19800;
            std::tm end_tm{};
            std::tm now_tm{};
            gmtime_r(&end, &end_tm);
            gmtime_r(&now, &now_tm);
            char text[32];
            std::strftime(text, sizeof text,
                          end_tm.tm_yday == now_tm.tm_yday ? "%H:%M" : "%Y-%m-%d %H:%M", &end_tm);
            told = std::string("too many wrong passcodes: locked until ") + text;
        }
        if (!told.empty()) {
            // PAM_ERROR_MSG: pamtester's conversation prints those on stderr, and infos on
            // stdout.
            EXPECT_NE(run.err.find(told), std::string::npos) << told << ": " << run.err;
            EXPECT_EQ(run.out.find(told), std::string::npos) << run.out;
        }
        if (!row.below_saw.empty()) {
            EXPECT_EQ(read_file(digest), sha256_hex(row.below_saw) + "  -\n");
        }
        // Nothing typed is ever echoed or said back.
        EXPECT_FALSE(says(run, code));
    }
    EXPECT_EQ(last_audit_line()["outcome"], "locked") << read_file(audit);
    EXPECT_EQ(last_audit_line()["service"].get<std::string>().rfind("kestro-test-", 0), 0u);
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

// Many conversations at once in one host, one a thread (as a threaded server authenticates): all
// ask for the same user with the same passcode together, then for users nobody enrolled. Exactly
// one is accepted, every other is told it was a replay, and each stranger's conversation hears
// its own refusal once; then the same under valgrind (the passcode now used, so every one is a
// replay), with no error and no leak of the module's.
class PamThreadsTest : public PamLoginTest {
  protected:
    // The valgrind run comes well after the passcode was shown, on a slow machine a minute or
    // more: a window of four steps keeps it the replay it is rather than a wrong passcode.
    PamThreadsTest() { rules = {"--window", "4"}; }
};

TEST_F(PamThreadsTest, ConversationsOnThreadsAtOnceAreEachAnsweredAloneAndThePasscodeTakenOnce) {
    PamService service(line("required"));
    const std::string code = passcode();
    ASSERT_FALSE(code.empty());
    const int threads =
        static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 4u, 16u));
    const std::string report = dir.file("valgrind-threads.log");
    struct Run {
        const char* what;
        std::string wrapper;
        int rounds;
        int accepted;
    } runs[] = {
        {"plain", "", 4, 1},
        {"under valgrind",
         std::string(kValgrind) +
             " --quiet --leak-check=full --show-leak-kinds=definite,indirect"
             " --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --log-file='" +
             report + "' ",
         1, 0},
    };
    ASSERT_EQ(access(kValgrind, X_OK), 0) << "valgrind is missing: apt-get install valgrind";
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        std::string out = dir.file("threads.out");
        std::string command = run.wrapper + PAM_THREADS + " " + service.name() + " " + login + " " +
                              std::to_string(threads) + " " + std::to_string(run.rounds) + " >'" +
                              out + "' 2>'" + dir.file("threads.err") + "'";
        FILE* pipe = popen(command.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fputs((code + "\n").c_str(), pipe);
        int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << read_file(dir.file("threads.err")) << read_file(report);

        std::istringstream lines(read_file(out));
        int accepted = 0;
        int replays = 0;
        int strangers = 0;
        for (std::string text; std::getline(lines, text);) {
            std::istringstream fields(text);
            std::string user, result, messages;
            fields >> user >> result;
            std::getline(fields >> std::ws, messages);
            if (user == login && result == "success") {
                ++accepted;
                EXPECT_EQ(messages, "") << text;
            } else if (user == login) {
                ++replays;
                EXPECT_EQ(result, "auth_err") << text;
                EXPECT_EQ(messages, "E:passcode already used; wait for the next one") << text;
            } else {
                ++strangers;
                EXPECT_EQ(user.rfind("nobody-", 0), 0u) << text;
                EXPECT_EQ(result, "auth_err") << text;
                EXPECT_EQ(messages, "E:wrong passcode") << text;
            }
        }
        EXPECT_EQ(accepted, run.accepted);
        EXPECT_EQ(replays, threads - run.accepted);
        EXPECT_EQ(strangers, threads * run.rounds);
    }
    EXPECT_EQ(read_file(report), "");
}

// A system account for the life of the object: a user with no home and no login shell, for the
// programs that authenticate whoever calls them.
class TestAccount {
  public:
    explicit TestAccount(std::string name) : name_(std::move(name)) {
        // useradd refuses while another holds /etc/passwd's lock: a few tries.
        for (int i = 0; i < 5 && !made_; ++i) {
            std::string command = "/usr/sbin/useradd -M -N -d /nonexistent -s /usr/sbin/nologin '" +
                                  name_ + "' 2>/dev/null";
            made_ = std::system(command.c_str()) == 0;
            if (!made_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
    ~TestAccount() {
        if (made_) {
            std::system(("/usr/sbin/userdel '" + name_ + "' 2>/dev/null").c_str());
        }
    }
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    bool made() const { return made_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool made_ = false;
};

// /etc/sudoers.d/NAME for the life of the object, checked by visudo before it is left there.
class SudoersEntry {
  public:
    SudoersEntry(std::string name, const std::string& text) : path_("/etc/sudoers.d/" + name) {
        std::string draft = path_ + ".new";
        std::ofstream(draft) << text;
        chmod(draft.c_str(), 0440);
        // A file sudo cannot parse would stop every sudo on the machine: checked first.
        if (std::system(("/usr/sbin/visudo -c -q -f '" + draft + "' >/dev/null 2>&1").c_str()) ==
            0) {
            made_ = std::rename(draft.c_str(), path_.c_str()) == 0;
        }
        std::filesystem::remove(draft);
    }
    ~SudoersEntry() { std::filesystem::remove(path_); }
    SudoersEntry(const SudoersEntry&) = delete;
    SudoersEntry& operator=(const SudoersEntry&) = delete;

    bool made() const { return made_; }

  private:
    std::string path_;
    bool made_ = false;
};

// sudo through the module, for a user of the machine running `sudo -S -k true`. sudoers gives
// this one user a PAM service of the test's own (pam_service=), so the machine's /etc/pam.d/sudo
// and every other user's sudo are never touched; the account, the sudoers entry and the service
// are removed after, whatever happens.
class SudoLoginTest : public PamLoginTest {
  protected:
    SudoLoginTest() { login = "kestro-sudo-" + std::to_string(getpid()); }

    // `sudo -S -k /usr/bin/true` run as `account`, answering the prompt with `code`.
    PamRun sudo(const TestAccount& account, const std::string& code) {
        PamRun run;
        std::string command = "/usr/bin/setpriv --reuid='" + account.name() + "' --regid=nogroup" +
                              " --clear-groups /usr/bin/sudo -S -k /usr/bin/true >'" +
                              dir.file("sudo.out") + "' 2>'" + dir.file("sudo.err") + "'";
        FILE* pipe = popen(command.c_str(), "w");
        if (pipe == nullptr) {
            return run;
        }
        std::fputs((code + "\n").c_str(), pipe);
        int status = pclose(pipe);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(dir.file("sudo.out"));
        run.err = read_file(dir.file("sudo.err"));
        return run;
    }

    static constexpr const char* kSudo = "/usr/bin/sudo";
};

TEST_F(SudoLoginTest, TheUsersPasscodeRunsTheCommandAndTheSameOneAgainDoesNot) {
    for (const char* tool : {kSudo, "/usr/sbin/visudo", "/usr/sbin/useradd", "/usr/bin/setpriv"}) {
        ASSERT_EQ(access(tool, X_OK), 0)
            << tool << " is missing: apt-get install sudo passwd util-linux (scripts/deps.sh)";
    }
    TestAccount account(login);
    ASSERT_TRUE(account.made()) << "useradd " << login;
    PamService service(line("required"));
    SudoersEntry entry(login, "Defaults:" + login + " pam_service=" + service.name() +
                                  ", lecture=never, !mail_badpass, timestamp_timeout=0\n" + login +
                                  " ALL=(root) /usr/bin/true\n");
    ASSERT_TRUE(entry.made());
    std::string code = passcode();
    ASSERT_FALSE(code.empty());

    PamRun in = sudo(account, code);
    EXPECT_EQ(in.exit_code, 0) << in.out << in.err << server_log();
    // sudo shows the module's prompt as it is (it replaces only a "Password:" one).
    EXPECT_TRUE(says(in, "Passcode: ")) << in.err;
    auto line = last_audit_line();
    EXPECT_EQ(line["outcome"], "ok") << line.dump();
    EXPECT_EQ(line["user"], login) << line.dump();
    EXPECT_EQ(line["service"], service.name()) << line.dump();

    PamRun out = sudo(account, code);
    EXPECT_NE(out.exit_code, 0) << out.out << out.err;
    EXPECT_TRUE(says(out, "passcode already used; wait for the next one")) << out.err;
    EXPECT_EQ(last_audit_line()["outcome"], "replayed") << read_file(audit);
    EXPECT_FALSE(says(out, code));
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
    // sshd hands the module's words on to the client, which prints them.
    EXPECT_NE(read_file(dir.file("ssh.out")).find("passcode already used; wait for the next one"),
              std::string::npos)
        << read_file(dir.file("ssh.out"));
}

// The same sshd with pam_radius_auth (libpam-radius-auth) in its stack instead, asking the
// server's RADIUS port: an SSH login through modules nobody here wrote, as sites that already
// run RADIUS for their logins have it. pam_radius_auth 2.0 sends no Message-Authenticator, so
// its client line says so.
TEST_F(SshLoginTest, PamRadiusAuthLogsInOverSshWithThePasscodeOnce) {
    const char* module = "/lib/x86_64-linux-gnu/security/pam_radius_auth.so";
    ASSERT_EQ(access(module, R_OK), 0)
        << "pam_radius_auth is missing: apt-get install libpam-radius-auth (scripts/deps.sh)";
    const std::string secret = "the-secret-of-this-ssh-host-0123";
    const std::string clients = dir.file("radius-clients");
    std::ofstream(clients) << "127.0.0.1 " << secret
                           << " name=ssh-host require_message_authenticator=no\n";
    chmod(clients.c_str(), 0600);
    const std::string radius_audit = dir.file("radius-audit.log");
    ServerProcess radius({"--db", db, "--radius-port", "0", "--radius-clients", clients,
                          "--audit-log", radius_audit},
                         dir.file("radius-server.log"));
    ASSERT_NE(radius.radius_port(), 0) << read_file(dir.file("radius-server.log"));
    const std::string conf = dir.file("pam_radius_auth.conf");
    std::ofstream(conf) << "127.0.0.1:" << radius.radius_port() << " " << secret << " 3\n";
    chmod(conf.c_str(), 0600);
    // prompt= makes its question "Passcode: ", which sshpass -P answers.
    PamService service(std::string("auth required ") + module + " conf=" + conf +
                       " prompt=Passcode\n");
    ASSERT_TRUE(start_sshd(service, "keyboard-interactive")) << read_file(dir.file("sshd.log"));
    std::string code = passcode();
    ASSERT_FALSE(code.empty());

    EXPECT_EQ(ssh(code, false), 0)
        << read_file(dir.file("ssh.out")) << read_file(dir.file("sshd.log"))
        << read_file(dir.file("radius-server.log"));
    std::string log = read_file(radius_audit);
    EXPECT_NE(log.find(R"({"client":"ssh-host",)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("nas":")" + service.name() + R"(","outcome":"ok")"), std::string::npos)
        << log;
    EXPECT_NE(ssh(code, false), 0) << "the same passcode twice";
    log = read_file(radius_audit);
    EXPECT_NE(log.find(R"("outcome":"replayed")"), std::string::npos) << log;
    EXPECT_EQ(log.find(code), std::string::npos) << "a passcode in the audit log";
}

} // namespace
} // namespace otpd_test

// The service when what it keeps its records in fails under it: an audit log whose disk fills
// up, a database that stops answering. Every decided answer has its audit record, no record is
// ever torn, nothing is accepted twice, and the service serves again once the fault is gone.
#include "otpd_fixture.h"
#include "postgres_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace otpd_test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kEpoch = 946652400; // the token's passcode epoch
constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";
// Set for a copy of this test run inside a user and mount namespace of its own.
constexpr const char* kInNamespace = "KESTRO_OTPD_TEST_IN_NAMESPACE";

// The counter of the current 30-second step, with at least `room` seconds of it left.
std::uint32_t settled_counter(int room) {
    for (;;) {
        std::int64_t now = std::time(nullptr);
        if (now % 30 < 30 - room) {
            return static_cast<std::uint32_t>((now - kEpoch) / 30);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::string name_of_this_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Runs this one test again in a namespace where we are root and may mount: what a CI machine
// that is not root offers. False, with `why`, when it cannot be made.
bool rerun_in_namespace(std::string& why) {
    std::error_code ignored;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    pid_t pid = fork();
    if (pid == 0) {
        setenv(kInNamespace, "1", 1);
        std::string filter = "--gtest_filter=" + name_of_this_test();
        execlp("unshare", "unshare", "-rm", self.c_str(), filter.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        why = "cannot run unshare";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        why = "unshare -rm cannot make a user and mount namespace here";
        return false;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed inside its namespace (output above)";
    return true;
}

// A tmpfs of `size` at `path`, for as long as it lives.
class SmallDisk {
  public:
    SmallDisk(const std::string& path, const std::string& size) : path_(path) {
        mkdir(path.c_str(), 0700);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }

    // Fills it with `file` until no more goes in, less `spare` bytes given back.
    void fill(const std::string& file, std::size_t spare) {
        std::ofstream out(file, std::ios::binary);
        std::string block(4096, 'x');
        std::size_t written = 0;
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
            written += block.size();
        }
        out.close();
        truncate(file.c_str(), static_cast<off_t>(written > spare ? written - spare : 0));
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

class StoreOutageTest : public OtpdTest {
  protected:
    // Mounting a small disk needs root. A test that is not root here runs again inside a user
    // namespace, where it is, and takes that run's result; or it is skipped, saying why.
    void run_as_root_elsewhere() {
        if (std::getenv(kInNamespace) != nullptr) {
            GTEST_FAIL() << "not root inside the namespace";
        }
        std::string why;
        if (!rerun_in_namespace(why)) {
            GTEST_SKIP() << "a tmpfs cannot be mounted: not root, and " << why;
        }
    }

    void SetUp() override { write_secret(token_file, std::string(kToken) + "\n"); }

    void start(const std::vector<std::string>& extra) {
        server = serve_api(token_file, extra);
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->http_port(), 0) << server_log();
    }

    std::unique_ptr<httplib::Client> client(int seconds = 30) const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
        c->set_read_timeout(seconds, 0);
        return c;
    }

    struct Answer {
        int status = -1;
        json body;
        double seconds = 0;
    };
    static Answer verify(httplib::Client& c, const std::string& user, const std::string& code) {
        auto start = Clock::now();
        auto res = c.Post("/v1/verify", {{"Authorization", std::string("Bearer ") + kToken}},
                          json{{"user", user}, {"passcode", code}}.dump(), "application/json");
        Answer a;
        a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (res) {
            a.status = res->status;
            a.body = json::parse(res->body, nullptr, false);
        }
        return a;
    }

    static int count_lines(const std::string& text, const std::string& needle) {
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

    std::string token_file = dir.file("api.token");
    std::unique_ptr<ServerProcess> server;
};

TEST_F(StoreOutageTest, AnAuditLogOnAFullDiskLosesNoRecordAndTearsNone) {
    if (geteuid() != 0) {
        run_as_root_elsewhere();
        return;
    }
    SmallDisk disk(dir.file("audit"), "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    const std::string audit_log = dir.file("audit/audit.log");
    const std::string filler = dir.file("audit/filler");
    enroll("alice", "CODE123456");
    enroll("bob", "CODE654321");
    ASSERT_NO_FATAL_FAILURE(start({"--audit-log", audit_log}));
    auto reg = register_token(server->port(), "alice", "CODE123456");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->result(), "PB0000");
    Bytes seed = read_user(db, "alice")->seed;

    // Room for a few hundred records, then none: four clients keep asking for users that do
    // not exist (each answer decided, so each has its record) until well past the end.
    disk.fill(filler, 48 * 1024);
    constexpr int kClients = 4;
    constexpr int kEach = 600;
    std::vector<std::map<std::string, int>> answered(kClients); // user -> status
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto http = client();
            for (int i = 0; i < kEach; ++i) {
                std::string user = "u" + std::to_string(c) + "-" + std::to_string(i);
                Answer a = verify(*http, user, "123456");
                answered[c][user] = a.status;
                if (a.status == 503) {
                    EXPECT_EQ(a.body.value("error", ""), "the audit log cannot be written");
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    // Once full, the right passcode is refused without being decided...
    std::uint32_t counter = settled_counter(10);
    std::string code = token_passcode(seed, counter, 6);
    EXPECT_EQ(verify(*client(), "alice", code).status, 503);
    // ...and so is a registration, its code left unused.
    auto refused_registration = register_token(server->port(), "bob", "CODE654321");
    ASSERT_TRUE(refused_registration);
    EXPECT_EQ(refused_registration->result(), "PB0199");
    EXPECT_FALSE(read_user(db, "bob")->registered);

    std::string log = read_file(audit_log);
    std::set<std::string> recorded;
    int torn = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) {
            ++torn;
            continue;
        }
        if (record.value("event", "") == "verify") {
            recorded.insert(record.value("user", ""));
        }
    }
    EXPECT_EQ(torn, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_TRUE(log.empty() || log.back() == '\n');
    int accepted = 0;
    int refused = 0;
    for (const auto& each : answered) {
        for (const auto& [user, status] : each) {
            if (status == 200) {
                ++accepted;
                EXPECT_TRUE(recorded.count(user)) << user << " was answered without its record";
            } else {
                ++refused;
                EXPECT_EQ(status, 503) << user;
                EXPECT_FALSE(recorded.count(user)) << user << " was refused but recorded";
            }
        }
    }
    std::printf("%d answered with their records, %d refused once the disk was full\n", accepted,
                refused);
    EXPECT_EQ(accepted, static_cast<int>(recorded.size()));
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
    std::string said = server_log();
    EXPECT_EQ(count_lines(said, "cannot write the audit log"), 1) << said;
    EXPECT_EQ(count_lines(said, "the disk is full"), 1) << said;

    // ...and accepted, with its record, once there is room again.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    Answer again = verify(*client(), "alice", code);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.value("accepted", false), true) << again.body.dump();
    EXPECT_EQ(count_lines(read_file(audit_log), "\"outcome\":\"ok\""), 1);
    auto registration = register_token(server->port(), "bob", "CODE654321");
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->result(), "PB0000");
    EXPECT_EQ(count_lines(read_file(audit_log), "\"user\":\"bob\""), 1);
    EXPECT_EQ(count_lines(server_log(), "is written again"), 1) << server_log();
}

// The user database itself on a disk that fills up: a verify that cannot be written is told as
// a full disk, to the caller and in the server's log, and is accepted once there is room.
TEST_F(StoreOutageTest, AUserDatabaseOnAFullDiskIsAnsweredAsAFullDisk) {
    if (geteuid() != 0) {
        run_as_root_elsewhere();
        return;
    }
    SmallDisk disk(dir.file("data"), "2m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    db = dir.file("data/users.db");
    const std::string filler = dir.file("data/filler");
    enroll("alice", "CODE123456");
    ASSERT_NO_FATAL_FAILURE(start({"--audit-log", dir.file("audit.log")}));
    auto reg = register_token(server->port(), "alice", "CODE123456");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->result(), "PB0000");
    Bytes seed = read_user(db, "alice")->seed;

    disk.fill(filler, 0);
    std::uint32_t counter = settled_counter(10);
    std::string code = token_passcode(seed, counter, 6);
    Answer full = verify(*client(), "alice", code);
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body.value("error", ""), "the user database's disk is full");
    EXPECT_NE(server_log().find("disk is full"), std::string::npos) << server_log();

    ASSERT_EQ(unlink(filler.c_str()), 0);
    Answer again = verify(*client(), "alice", code);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.value("accepted", false), true) << again.body.dump();
}

// The database's host hangs for 30 s (every PostgreSQL process stopped) under steady verifies:
// each is answered 503 within the deadline, saying why, /readyz turns 503 within a second and
// 200 within a second of the host coming back, no passcode is accepted twice, and the service
// serves again without a restart.
TEST_F(StoreOutageTest, AStalledPostgresqlIsAnsweredWithinTheDeadlineAndReportedUnready) {
    std::string why;
    if (!use_postgresql(dir, db, why)) {
        GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    }
    PostgresCredentialsReset reset;
    constexpr int kDeadlineSeconds = 2;
    enroll("alice", "CODE123456");
    enroll("bob", "CODE654321");
    // Replays count as failures: no lock may end the run early.
    ASSERT_NO_FATAL_FAILURE(
        start({"--db-timeout", std::to_string(kDeadlineSeconds), "--max-failures", "1000"}));
    auto reg = register_token(server->port(), "alice", "CODE123456");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->result(), "PB0000");
    Bytes seed = read_user(db, "alice")->seed;
    EXPECT_EQ(client()->Get("/readyz")->status, 200);

    using Seconds = std::chrono::duration<double>;
    const auto began = Clock::now();
    auto at = [&] { return Seconds(Clock::now() - began).count(); };
    std::atomic<bool> done{false};
    // /readyz every 50 ms: when it answered what.
    std::vector<std::pair<double, int>> readyz;
    std::thread prober([&] {
        auto http = client(5);
        while (!done) {
            auto res = http->Get("/readyz");
            readyz.emplace_back(at(), res ? res->status : -1);
            if (res && res->status == 503) {
                EXPECT_EQ(json::parse(res->body, nullptr, false).value("reason", ""),
                          "the user database does not answer");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Four clients verify the token's passcodes of the steps either side of now, over and over:
    // each may be accepted once, whenever that is.
    struct Verified {
        double sent;
        Answer answer;
        std::string code;
    };
    std::vector<std::vector<Verified>> verified(4);
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            auto http = client(60);
            for (int i = 0; !done; ++i) {
                std::int64_t counter = (std::time(nullptr) - kEpoch) / 30 + (i % 3) - 1;
                std::string code = token_passcode(seed, static_cast<std::uint32_t>(counter), 6);
                double sent = at();
                verified[c].push_back({sent, verify(*http, "alice", code), code});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    PostgresServer* postgres = PostgresServer::get(why);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(postgres->signal_all(SIGSTOP));
    const double stopped = at();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // A registration meanwhile is refused as the server's failure within the deadline too.
    auto registering = Clock::now();
    auto stalled_registration = register_token(server->port(), "bob", "CODE654321");
    double registration_took = Seconds(Clock::now() - registering).count();
    std::this_thread::sleep_for(
        std::chrono::seconds(25) -
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registering));
    ASSERT_TRUE(postgres->signal_all(SIGCONT));
    const double resumed = at();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    done = true;
    for (auto& t : clients) {
        t.join();
    }
    prober.join();

    // Figures for the operator; the bounds below are loose so that a slow machine passes.
    double unready_after = -1;
    double ready_after = -1;
    for (const auto& [when, status] : readyz) {
        if (unready_after < 0 && when > stopped && status == 503) {
            unready_after = when - stopped;
        }
        if (ready_after < 0 && when > resumed && status == 200) {
            ready_after = when - resumed;
        }
    }
    std::map<std::string, int> accepted; // passcode -> times accepted
    int stalled = 0;
    double slowest = 0;
    for (const auto& each : verified) {
        for (const Verified& v : each) {
            if (v.answer.status == 200 && v.answer.body.value("accepted", false)) {
                ++accepted[v.code];
            }
            // Sent while the database was stopped, and answered before it came back.
            if (v.sent > stopped && v.sent < resumed - kDeadlineSeconds - 0.5) {
                ++stalled;
                slowest = std::max(slowest, v.answer.seconds);
                EXPECT_EQ(v.answer.status, 503) << "sent at " << v.sent;
                EXPECT_EQ(v.answer.body.value("error", ""),
                          "the user database did not answer in time");
            }
        }
    }
    std::printf("stalled 30 s: %d verifies, the slowest answered in %.2f s (deadline %d s); "
                "/readyz 503 after %.2f s, 200 again %.2f s after the stall; a registration "
                "refused in %.2f s\n",
                stalled, slowest, kDeadlineSeconds, unready_after, ready_after, registration_took);
    EXPECT_GT(stalled, 100);
    EXPECT_LT(slowest, kDeadlineSeconds + 2.0);
    EXPECT_GE(unready_after, 0);
    EXPECT_LT(unready_after, 2.0);
    EXPECT_GE(ready_after, 0);
    EXPECT_LT(ready_after, 2.0);
    for (const auto& [code, times] : accepted) {
        EXPECT_EQ(times, 1) << "passcode " << code << " accepted " << times << " times";
    }
    // Serving again, with no restart: the next step's passcode is accepted.
    std::int64_t next = (std::time(nullptr) - kEpoch) / 30 + 1;
    std::string code = token_passcode(seed, static_cast<std::uint32_t>(next), 6);
    if (!accepted.count(code)) {
        Answer a = verify(*client(), "alice", code);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body.value("accepted", false), true) << a.body.dump();
    }
    EXPECT_EQ(client()->Get("/readyz")->status, 200);
    ASSERT_TRUE(stalled_registration);
    EXPECT_EQ(stalled_registration->result(), "PB0199");
    EXPECT_LT(registration_took, 2 * kDeadlineSeconds + 2.0);
    auto registration = register_token(server->port(), "bob", "CODE654321");
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->result(), "PB0000");
}

} // namespace
} // namespace otpd_test

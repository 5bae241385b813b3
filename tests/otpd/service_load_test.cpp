// The server under load as an operator meets it: a registration by the real token while
// thousands of peers sit idle or trickle, and a process out of file descriptors that neither
// spins nor stops serving. Timings are printed, and bounded only loosely so that a slow machine
// does not fail; the load benchmark measures them properly.
#include "otpd_fixture.h"
#include "peer_crowd.h"
#include "raw_http.h"
#include "real_token.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace otpd_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServiceLoadTest : public OtpdTest {
  protected:
    void SetUp() override {
        // Both ends of every connection live on this machine; the crowd's ends are ours.
        descriptor_limit_ = raise_descriptor_limit();
        enroll("alice", "CODE123456");
    }
    long descriptor_limit_ = 0;
};

TEST_F(ServiceLoadTest, RealTokenRegistersBesideTenThousandIdleAndAThousandSlowPeers) {
#if defined(KESTRO_PROGRAM) && defined(KESTRO_AGENT_LIBRARY)
    constexpr std::size_t kIdle = 10000;
    constexpr std::size_t kSlow = 1000;
    if (descriptor_limit_ < static_cast<long>(kIdle + kSlow + 100)) {
        GTEST_SKIP() << "needs " << kIdle + kSlow + 100 << " descriptors, the hard limit is "
                     << descriptor_limit_;
    }
    // The default group, a bound above the crowd (the default, 10 000, would leave the token
    // in the backlog behind it), and a timeout long enough that the crowd stays for the test.
    // Every worker greets the crowd (the default budget is half of them): how fast the crowd is
    // greeted is not what this shows.
    auto server =
        serve({"--timeout", "120", "--max-connections", "12000", "--key-agreements", "4"});
    ASSERT_TRUE(server->started());

    PeerCrowd crowd;
    // From many addresses, as a crowd this size would have to be: each holds 16 of the 128 open
    // connections an address may have.
    crowd.spread_sources(16);
    auto opening = Clock::now();
    ASSERT_EQ(crowd.connect(server->port(), kIdle + kSlow, seconds(60)), kIdle + kSlow);
    // Every peer has had its parameter block, so the key pairs are made and the server waits.
    std::size_t greeted = crowd.wait_greeted(seconds(90));
    std::printf("[ crowd    ] %zu peers connected, %zu greeted in %.2f s\n", crowd.size(), greeted,
                seconds_since(opening));
    ASSERT_EQ(greeted, kIdle + kSlow);
    crowd.start_trickle(kSlow, milliseconds(200));
    std::this_thread::sleep_for(milliseconds(500));

    TempDir token_dir;
    RealToken token(token_dir, server->port());
    ASSERT_EQ(token.run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY), 0) << token.err();
    double cpu_before = cpu_seconds(server->pid());
    auto start = Clock::now();
    int registered = token.run("register --id alice --auth-code -", "CODE123456\n");
    double elapsed = seconds_since(start);
    double cpu = cpu_seconds(server->pid()) - cpu_before;
    std::printf("[ measured ] registration by the real token: %.3f s with %zu idle and %zu slow "
                "peers open; server CPU meanwhile %.3f s\n",
                elapsed, kIdle, kSlow, cpu);
    EXPECT_EQ(registered, 0) << token.err();
    EXPECT_LT(elapsed, 10.0);

    // The crowd was really there the whole time.
    EXPECT_EQ(crowd.still_open(), kIdle + kSlow);
    EXPECT_GE(open_descriptors(server->pid()), kIdle + kSlow);
    auto row = read_user(db, "alice");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->registered);
#else
    GTEST_SKIP() << "the kestro program is not part of this build";
#endif
}

TEST_F(ServiceLoadTest, OutOfDescriptorsPausesAcceptingAndServesAgainOnceFreed) {
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", db, "--group", "modp512", "--allow-weak-group",
                                 "--timeout", "60"},
        log_path, 64);
    ASSERT_TRUE(server->started()) << server_log();

    PeerCrowd crowd;
    // Far more than fit: the rest wait in the backlog while the server has no descriptor left.
    crowd.connect(server->port(), 300, seconds(30));
    crowd.wait_greeted(seconds(3));
    std::this_thread::sleep_for(milliseconds(500));
    double before = cpu_seconds(server->pid());
    std::this_thread::sleep_for(seconds(2));
    double burned = cpu_seconds(server->pid()) - before;
    std::printf("[ measured ] server CPU over 2 s out of descriptors: %.3f s\n", burned);
    EXPECT_LT(burned, 0.3);
    std::string log = server_log();
    const std::string paused = "pausing accepts";
    auto first = log.find(paused);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(paused, first + 1), std::string::npos) << "logged more than once";

    // Serves again once the crowd has gone, without a restart.
    crowd.close_all();
    std::optional<Registration> reg;
    auto deadline = Clock::now() + seconds(30);
    while (!reg && Clock::now() < deadline) {
        reg = register_token(server->port(), "alice", "CODE123456");
    }
    ASSERT_TRUE(reg) << server_log();
    EXPECT_EQ(reg->result(), "PB0000");
    EXPECT_NE(server_log().find("accepting connections again"), std::string::npos);
}

// The HTTP API's listener out of descriptors behaves as the registration port's: it rests,
// says so once, and serves again once connections close.
TEST_F(ServiceLoadTest, HttpApiOutOfDescriptorsPausesAndServesAgain) {
    std::string token_file = dir.file("api.token");
    std::ofstream(token_file) << "t0k3n-for-the-api-0123456789abcdef\n";
    chmod(token_file.c_str(), 0600);
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", db, "--group", "modp512", "--allow-weak-group",
                                 "--timeout", "60", "--http-port", "0", "--api-token-file",
                                 token_file},
        log_path, 64);
    ASSERT_TRUE(server->started()) << server_log();
    ASSERT_NE(server->http_port(), 0) << server_log();

    PeerCrowd crowd;
    crowd.connect(server->http_port(), 300, seconds(30));
    std::this_thread::sleep_for(milliseconds(500));
    double before = cpu_seconds(server->pid());
    std::this_thread::sleep_for(seconds(2));
    double burned = cpu_seconds(server->pid()) - before;
    std::printf("[ measured ] server CPU over 2 s out of descriptors (HTTP): %.3f s\n", burned);
    EXPECT_LT(burned, 0.3);
    std::string log = server_log();
    const std::string paused = "cannot accept HTTP connections";
    auto first = log.find(paused);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(paused, first + 1), std::string::npos) << "logged more than once";

    crowd.close_all();
    std::optional<RawAnswer> answer;
    auto deadline = Clock::now() + seconds(30);
    while (!answer && Clock::now() < deadline) {
        RawHttp raw(server->http_port());
        if (raw.send(http_request("GET", "/healthz"))) {
            answer = raw.read(seconds(5));
        }
    }
    ASSERT_TRUE(answer) << server_log();
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(server_log().find("accepting HTTP connections again"), std::string::npos);
}

} // namespace
} // namespace otpd_test

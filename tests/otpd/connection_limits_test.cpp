// How the server treats peers that break the protocol, stall, or arrive together, and how it stops.
#include "otpd_fixture.h"

#include "raw_http.h"

#include <openssl/bn.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace otpd_test {
namespace {

// Long enough that a drop seen well before it comes from the check under test, not the timer.
const std::vector<std::string> kPatientServer = {"--group", "modp512", "--allow-weak-group",
                                                 "--timeout", "60"};
// A third of the patient server's 60 s, so a drop within it cannot be the timer's, yet far above
// the 1 s timer that the silent peers wait for.
constexpr int kPromptMs = 20000;

struct Handshake {
    Handshake(int port, const std::string& source) : conn(port, "127.0.0.1", source) {}
    TokenConnection conn;
    DhParams params;
    TokenKeys keys{};
};

// Frames 1 and (unless a test wants to send its own) 2 of the exchange, from `source` when one
// is given.
std::unique_ptr<Handshake> handshake(int port, bool send_public_value = true,
                                     const std::string& source = "") {
    auto h = std::make_unique<Handshake>(port, source);
    auto block = h->conn.read_frame();
    if (!block) {
        return nullptr;
    }
    auto params = parse_dh_block(*block);
    auto keys = params ? agree(*params) : std::nullopt;
    if (!keys || (send_public_value && !h->conn.send_frame(keys->public_value))) {
        return nullptr;
    }
    h->params = *params;
    h->keys = *keys;
    return h;
}

int metric(int http_port, const std::string& token, const std::string& name) {
    RawHttp raw(http_port);
    if (!raw.send(http_request("GET", "/metrics", token))) {
        return -1;
    }
    auto answer = raw.read(std::chrono::seconds(10));
    if (!answer) {
        return -1;
    }
    auto at = answer->body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoi(answer->body.c_str() + at + name.size() + 2);
}

// The server needs a database with a user before it starts.
class ConnectionTest : public OtpdTest {
  protected:
    void SetUp() override { enroll("alice", "code-1234"); }

    // A server with /metrics, for the count of the key pairs it makes.
    std::unique_ptr<ServerProcess> serve_counting(std::vector<std::string> args) {
        std::string token_file = dir.file("api.token");
        std::ofstream(token_file) << kToken << "\n";
        chmod(token_file.c_str(), 0600);
        args.insert(args.end(), {"--timeout", "60", "--registration-rate", "10000", "--http-port",
                                 "0", "--api-token-file", token_file});
        auto server = serve(args);
        EXPECT_NE(server->http_port(), 0) << server_log();
        return server;
    }

    // The key pairs made, once the count stops moving (the pool fills on idle time).
    static int settled_key_pairs(const ServerProcess& server);

    static constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";
};

// The length goes out as four bytes, highest first: 1025 is 0x401 and becomes 00 00 04 01.
Bytes header(std::uint32_t size) {
    return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

TEST_F(ConnectionTest, OversizedAndEmptyFramesAreDroppedAtOnce) {
    auto server = serve(kPatientServer);
    for (std::uint32_t size : {0xFFFFFFFFu, 1025u, 0u}) {
        for (bool as_request : {false, true}) {
            SCOPED_TRACE("length " + std::to_string(size) + (as_request ? " as frame 3" : ""));
            // With `as_request` the public value has gone out, so the bare header is read as frame
            // 3, otherwise as frame 2. No body follows it, so the server has to judge by the
            // length alone.
            auto h = handshake(server->port(), as_request);
            ASSERT_TRUE(h);
            ASSERT_TRUE(h->conn.send_raw(header(size)));
            EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
        }
    }
}

TEST_F(ConnectionTest, PublicValuesOutsideTheGroupAreRefused) {
    auto server = serve(kPatientServer);
    auto probe = handshake(server->port(), false);
    ASSERT_TRUE(probe);
    // The prime is read once and used against later connections, which works because they all
    // reach this one server and its one group.
    const Bytes p = probe->params.p;
    BIGNUM* prime = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    // Gives p plus the delta, or the delta itself, in exactly as many bytes as p has. The length
    // is then right and the value alone can be the cause of a refusal.
    auto as_bytes = [&](long delta_from_p, bool relative_to_p) {
        BIGNUM* v = relative_to_p ? BN_dup(prime) : BN_new();
        if (delta_from_p >= 0) {
            BN_add_word(v, static_cast<BN_ULONG>(delta_from_p));
        } else {
            BN_sub_word(v, static_cast<BN_ULONG>(-delta_from_p));
        }
        Bytes out(p.size());
        BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
        BN_free(v);
        return out;
    };
    // Modulo p, the values 0 and p are 0, 1 and p+1 are 1, and p-1 is -1. Any power of these is 0,
    // 1 or -1, so the shared secret would be known without either private key. The last two cases
    // have the wrong length instead.
    struct Case {
        const char* what;
        Bytes value;
    } cases[] = {
        {"0", as_bytes(0, false)},   {"1", as_bytes(1, false)},
        {"p-1", as_bytes(-1, true)}, {"p", as_bytes(0, true)},
        {"p+1", as_bytes(1, true)},  {"all ones", Bytes(p.size(), 0xFF)},
        {"one byte 1", Bytes{1}},    {"longer than p", Bytes(p.size() + 1, 0x01)},
    };
    // `as_bytes` refers to `prime` and must not be called after this.
    BN_free(prime);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = handshake(server->port(), false);
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->conn.send_frame(c.value));
        EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
    }
    EXPECT_NE(server_log().find("public value outside"), std::string::npos);
}

TEST_F(ConnectionTest, SilentPeersAreDroppedAfterTheTimeout) {
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--timeout", "1"});
    {
        SCOPED_TRACE("silent after the parameter block");
        auto h = handshake(server->port(), false);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
    }
    {
        // A frame that never completes counts as silence too.
        SCOPED_TRACE("stalled inside frame 2");
        auto h = handshake(server->port(), false);
        ASSERT_TRUE(h);
        // The header, then 10 of its 64 bytes. Built whole: GCC 12 at -O3 takes a vector
        // growing past its first 4 bytes for an out-of-bounds move (-Warray-bounds).
        const Bytes head = header(64);
        Bytes part(head.size() + 10, 0x42);
        std::copy(head.begin(), head.end(), part.begin());
        ASSERT_TRUE(h->conn.send_raw(part));
        EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
    }
    EXPECT_NE(server_log().find("timed out"), std::string::npos);
}

TEST_F(ConnectionTest, AStalledPeerDoesNotHoldUpOthers) {
    auto server = serve(kPatientServer);
    // This peer stays connected to the end of the test. A server that took one peer at a time
    // would keep alice waiting for up to 60 s.
    auto stalled = handshake(server->port(), false);
    ASSERT_TRUE(stalled);
    auto reg = register_token(server->port(), "alice", "code-1234");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
}

TEST_F(ConnectionTest, PeersBeyondTheBoundWaitForAFreeSlot) {
    auto server = serve(
        {"--group", "modp512", "--allow-weak-group", "--timeout", "2", "--max-connections", "1"});
    // The handshake returns after the server's first frame has arrived, so the only slot is surely
    // taken before alice connects.
    auto stalled = handshake(server->port(), false);
    ASSERT_TRUE(stalled);
    // Served only once the stalled peer has timed out, but served, not turned away.
    auto reg = register_token(server->port(), "alice", "code-1234");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    // The registration's line follows its reply; stopping the server waits for it.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    auto dropped = log.find("timed out");
    ASSERT_NE(dropped, std::string::npos);
    // The order of the log lines shows that the slot was freed by the timeout before alice was
    // served.
    EXPECT_LT(dropped, log.find("PB0000"));
}

TEST_F(ConnectionTest, RequestsThatDoNotDecryptGetNoReply) {
    auto server = serve(kPatientServer);
    {
        SCOPED_TRACE("sealed under another key");
        auto h = handshake(server->port());
        ASSERT_TRUE(h);
        TokenKeys other = h->keys;
        other.key[0] ^= 0x01;
        Bytes sealed;
        // Pick a wrong-key ciphertext whose padding cannot pass by chance.
        for (int i = 0; i < 256; ++i) {
            Bytes request = build_request("alice", "code-1234");
            // In CBC each block depends on the one before, so a new first byte changes the last
            // block as well, and each try meets a fresh padding. Under a wrong key about one in
            // 256 passes by chance.
            request[0] = static_cast<std::uint8_t>(i);
            sealed = *aes_cbc(true, other, request);
            // `h->keys` are the keys the server holds, so this tries what the server will do and
            // keeps the first ciphertext that fails.
            if (!aes_cbc(false, h->keys, sealed)) {
                break;
            }
        }
        ASSERT_TRUE(h->conn.send_frame(sealed));
        EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
    }
    {
        SCOPED_TRACE("not a whole number of blocks");
        auto h = handshake(server->port());
        ASSERT_TRUE(h);
        // AES blocks are 16 bytes: six make 96, and 100 leaves 4 over. The frame length itself is
        // acceptable, so the refusal comes at decryption.
        ASSERT_TRUE(h->conn.send_frame(Bytes(100, 0x33)));
        EXPECT_TRUE(h->conn.closed_by_server(kPromptMs));
    }
}

TEST_F(ConnectionTest, ShortRequestIsAnsweredAsMalformed) {
    auto server = serve(kPatientServer);
    auto h = handshake(server->port());
    ASSERT_TRUE(h);
    Bytes request = build_request("alice", "code-1234");
    request.resize(100);
    // Cut to 100 bytes before sealing, not after, so it decrypts under the right key and fails on
    // its size. That is why this peer gets a sealed answer where the ones above get none.
    ASSERT_TRUE(h->conn.send_frame(*aes_cbc(true, h->keys, request)));
    auto answer = h->conn.read_frame();
    ASSERT_TRUE(answer);
    auto reply = aes_cbc(false, h->keys, *answer);
    ASSERT_TRUE(reply);
    // Put together by hand so that its `result()` and `description()` can read the reply.
    Registration reg{h->params, request, *reply};
    EXPECT_EQ(reg.result(), "PB0103");
    EXPECT_EQ(reg.description(), "malformed registration request");
}

// One address may hold only so many connections open; a peer beyond it is closed before it is
// greeted, while peers from other addresses are served, and a closed connection frees its place.
TEST_F(ConnectionTest, PeersBeyondTheirAddressBoundAreClosedAndOthersServed) {
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--timeout", "60",
                         "--max-connections-per-address", "2"});
    const std::string crowded = "127.0.0.3";
    auto first = handshake(server->port(), false, crowded);
    auto second = handshake(server->port(), false, crowded);
    ASSERT_TRUE(first && second);
    {
        TokenConnection third(server->port(), "127.0.0.1", crowded);
        ASSERT_TRUE(third.connected());
        EXPECT_FALSE(third.read_frame(kPromptMs)) << "a third peer from one address was greeted";
    }
    auto reg = register_token(server->port(), "alice", "code-1234");
    ASSERT_TRUE(reg) << server_log();
    EXPECT_EQ(reg->result(), "PB0000");
    EXPECT_NE(server_log().find("closing connections from 127.0.0.3: over the 2 open connections "
                                "one address may hold"),
              std::string::npos)
        << server_log();

    first.reset();
    // The server sees the close when it next reads; until then the place is still taken.
    std::unique_ptr<Handshake> again;
    for (int attempt = 0; attempt < 100 && !again; ++attempt) {
        again = handshake(server->port(), false, crowded);
        if (!again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(again) << "the address got no place back once a connection closed";
}

// New connections from one address come no faster than its rate (twice that in a burst); the
// rest are closed before any key pair is made for them, and other addresses are not slowed.
TEST_F(ConnectionTest, AnAddressOverItsRateIsClosedAndOthersAreNot) {
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--timeout", "60",
                         "--registration-rate", "1"});
    const std::string hasty = "127.0.0.4";
    std::vector<std::unique_ptr<TokenConnection>> peers;
    int greeted = 0;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<TokenConnection>(server->port(), "127.0.0.1", hasty));
        greeted += peers.back()->read_frame(kPromptMs) ? 1 : 0;
    }
    EXPECT_EQ(greeted, 2);
    // Told once, not once a peer.
    std::string log = server_log();
    const std::string told = "closing connections from 127.0.0.4: over the 1 new connections a "
                             "second one address may open";
    ASSERT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told, log.find(told) + 1), std::string::npos) << log;
    auto reg = register_token(server->port(), "alice", "code-1234");
    ASSERT_TRUE(reg) << server_log();
    EXPECT_EQ(reg->result(), "PB0000");
}

int ConnectionTest::settled_key_pairs(const ServerProcess& server) {
    int last = -1;
    for (int attempt = 0; attempt < 400; ++attempt) {
        int now = metric(server.http_port(), kToken, "kestro_otpd_key_pairs_total");
        if (now > 0 && now == last) {
            return now;
        }
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

void reset_now(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// Peers that connect and reset at once cost the server no key pair: the only ones it makes are
// the pool's, and the one a real registration used.
TEST_F(ConnectionTest, PeersGoneBeforeTheirGreetingCostNoKeyPair) {
    auto server = serve_counting({"--group", "modp512", "--allow-weak-group"});
    int pool = settled_key_pairs(*server);
    ASSERT_GT(pool, 0);
    constexpr int kChurn = 500;
    for (int i = 0; i < kChurn; ++i) {
        int fd = connect_to("127.0.0.1", server->port(), "127.0.0.5");
        ASSERT_GE(fd, 0);
        reset_now(fd);
    }
    auto reg = register_token(server->port(), "alice", "code-1234");
    ASSERT_TRUE(reg) << server_log();
    EXPECT_EQ(reg->result(), "PB0000");
    int after = settled_key_pairs(*server);
    // The registration's pair is made again for the pool; a few peers may have reset just
    // after they were looked at, more of them on a loaded machine (12 of 500 seen under CI
    // load). A pair per peer would be hundreds.
    EXPECT_GE(after, pool);
    EXPECT_LE(after, pool + 1 + kChurn / 10) << "key pairs were made for peers that were gone";
}

// Peers that reset while they wait for their turn at the budget are passed over when it comes.
// One worker and the large group keep most of them waiting: they arrive far faster than their
// pairs could be made.
TEST_F(ConnectionTest, PeersGoneWhileWaitingTheirTurnCostNoKeyPair) {
    auto server = serve_counting({"--workers", "1"});
    int pool = settled_key_pairs(*server);
    ASSERT_GT(pool, 0);
    constexpr int kWaiting = 120;
    std::vector<int> fds;
    for (int i = 0; i < kWaiting; ++i) {
        fds.push_back(connect_to("127.0.0.1", server->port(), "127.0.0.6"));
        ASSERT_GE(fds.back(), 0);
    }
    for (int fd : fds) {
        reset_now(fd);
    }
    int after = settled_key_pairs(*server);
    // The pool is made whole again, and some peers were served before they reset; most were
    // not, and those cost nothing.
    EXPECT_GE(after, pool);
    EXPECT_LT(after, pool + pool + kWaiting / 3) << "key pairs were made for peers that were gone";
}

// The registration port takes IPv6 literals: a token registers over ::1, and the server names
// the port as an IPv6 address.
TEST_F(ConnectionTest, RegistersOverIpv6Loopback) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) {
        GTEST_SKIP() << "no IPv6 here";
    }
    close(probe);
    for (const char* literal : {"::1", "[::1]"}) {
        SCOPED_TRACE(literal);
        auto server = serve({"--group", "modp512", "--allow-weak-group", "--listen", literal});
        ASSERT_TRUE(server->started()) << server_log();
        EXPECT_EQ(server->listening_line().rfind("listening on [::1]:", 0), 0)
            << server->listening_line();
        auto reg = register_token(server->port(), "alice", "code-1234", "::1");
        ASSERT_TRUE(reg) << server_log();
        EXPECT_EQ(reg->result(), "PB0000");
        // The registration's line follows its reply; stopping the server waits for it.
        EXPECT_EQ(server->stop(SIGTERM), 0);
        EXPECT_NE(server_log().find("[::1]:"), std::string::npos) << server_log();
    }
}

// "::" is every address of both stacks, even where the host makes IPv6 sockets IPv6-only. Shown
// in a network namespace of its own, whose only interface is loopback, so that listening on
// every address opens nothing beyond this test.
TEST_F(ConnectionTest, TheAnyAddressTakesBothStacks) {
    // The child's outcome: 0 both registered, 1 no namespace here, 2 and on a failure.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            _exit(1);
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
            _exit(1);
        }
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0) {
            _exit(1);
        }
        close(fd);
        std::ofstream("/proc/sys/net/ipv6/bindv6only") << "1\n";
        ServerProcess server(
            {"--db", db, "--group", "modp512", "--allow-weak-group", "--listen", "::"}, log_path);
        if (!server.started() || server.listening_line().rfind("listening on [::]:", 0) != 0) {
            server.stop(SIGKILL);
            _exit(2);
        }
        auto over_v4 = register_token(server.port(), "alice", "code-1234", "127.0.0.1");
        auto over_v6 = register_token(server.port(), "alice", "code-1234", "::1");
        // Waits for the audit lines; _exit runs no destructor that would.
        server.stop(SIGTERM);
        _exit(!over_v4 || over_v4->result() != "PB0000"   ? 3
              : !over_v6 || over_v6->result() != "PB0000" ? 4
                                                          : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) {
        GTEST_SKIP() << "cannot make a network namespace here (unshare: user and net)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: did not start on ::, 3: IPv4 peer not served, 4: "
                                         "IPv6 peer not served\n"
                                      << server_log();
    // The IPv4 peer reads as IPv4, not as its mapped IPv6 form.
    EXPECT_NE(server_log().find("\"peer\":\"127.0.0.1:"), std::string::npos) << server_log();
}

TEST_F(ConnectionTest, StopsCleanlyOnSignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        auto server = serve(kPatientServer);
        // A peer in mid-exchange, with most of its 60 s left: the stop has to close it, not wait
        // for it.
        auto idle = handshake(server->port(), false);
        ASSERT_TRUE(idle);
        int port = server->port();
        EXPECT_EQ(server->stop(signal), 0);
        EXPECT_TRUE(idle->conn.closed_by_server(kPromptMs));
        // A fresh connection must fail, which shows that the port is no longer listened on.
        EXPECT_FALSE(TokenConnection(port).connected());
    }
}

// Stopping closes at once every peer still waiting its turn at the key-agreement budget, each
// leaving the open connections as it goes: the server still stops cleanly and lets them all go.
// One worker, a budget of one and the large group keep most of a burst of public values waiting.
TEST_F(ConnectionTest, StopsCleanlyWithPeersWaitingTheirTurn) {
    auto server = serve({"--workers", "1", "--key-agreements", "1", "--timeout", "60",
                         "--registration-rate", "10000", "--max-connections-per-address", "1000"});
    ASSERT_TRUE(server->started()) << server_log();
    constexpr int kWaiting = 40;
    std::vector<std::unique_ptr<Handshake>> peers;
    for (int i = 0; i < kWaiting; ++i) {
        peers.push_back(handshake(server->port(), false));
        ASSERT_TRUE(peers.back()) << server_log();
    }
    // Sent together, so that they arrive far faster than the server's side can be computed.
    for (auto& peer : peers) {
        ASSERT_TRUE(peer->conn.send_frame(peer->keys.public_value));
    }
    EXPECT_EQ(server->stop(SIGTERM), 0) << server_log();
    for (auto& peer : peers) {
        EXPECT_TRUE(peer->conn.closed_by_server(kPromptMs));
    }
}

} // namespace
} // namespace otpd_test

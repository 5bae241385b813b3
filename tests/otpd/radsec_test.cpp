// RADIUS over TLS spoken directly: packets framed by their length fields on one TLS stream,
// however the writes split them; the same answers and drops as over UDP; and peers without a
// certificate of the CA's, or sending a frame whose length cannot be, closed unanswered.
#include "otpd_fixture.h"
#include "protocol/radius_packet.h"
#include "test_certificate.h"
#include "transport/radius_requests.h"
#include "transport/radsec_listener.h"
#include "transport/tls_context.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace otpd_test {
namespace {

namespace radius = otpd::radius;
using radius::Attr;

const std::string kToken = "t0k3n-for-the-api-0123456789abcdef";

radius::Attribute attr(Attr type, std::string value) {
    return {static_cast<std::uint8_t>(type), std::move(value)};
}

radius::Authenticator authenticator_of(unsigned seed) {
    radius::Authenticator a{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(seed * 31 + i + (i == 0 ? seed >> 8 : 0));
    }
    return a;
}

// A request over TLS, signed with RFC 6614's secret; `serial` (the id by default) makes its
// authenticator.
std::string radsec_request(radius::Code code, std::uint8_t id, const std::string& user = "",
                           bool sign = true, unsigned serial = 0) {
    const auto authenticator = authenticator_of(serial ? serial : id);
    std::vector<radius::Attribute> attributes;
    if (!user.empty()) {
        attributes = {
            attr(Attr::user_name, user),
            attr(Attr::user_password, radius::hide_password("123456", "radsec", authenticator)),
            attr(Attr::nas_identifier, "edge-7")};
    }
    return radius::request(code, id, authenticator, attributes, "radsec", sign);
}

// One TLS connection to the RadSec port with a client certificate (or none), on a blocking
// socket whose reads give up after a while.
class RadsecPeer {
  public:
    RadsecPeer(int port, const std::string& server_ca, const std::string& cert = "",
               const std::string& key = "")
        : ctx_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_load_verify_locations(ctx_, server_ca.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!cert.empty()) {
            SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{2, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            return;
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        handshaken_ = SSL_connect(ssl_) == 1;
        ERR_clear_error();
    }
    ~RadsecPeer() {
        if (ssl_) {
            SSL_free(ssl_);
        }
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    RadsecPeer(const RadsecPeer&) = delete;
    RadsecPeer& operator=(const RadsecPeer&) = delete;

    // Our side of the handshake went through (with TLS 1.3 the server checks our certificate
    // after it, so a refusal shows on the first read).
    bool handshaken() const { return handshaken_; }

    bool send(std::string_view bytes) {
        return handshaken_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
    }

    // The next whole packet, or none when the connection ends or the wait runs out.
    std::optional<std::string> packet() {
        while (handshaken_) {
            bool bad = false;
            std::size_t length = radius::frame_length(in_, bad);
            if (length != 0 && in_.size() >= length) {
                std::string one = in_.substr(0, length);
                in_.erase(0, length);
                return one;
            }
            char buffer[4096];
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                ERR_clear_error();
                return std::nullopt;
            }
            in_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

  private:
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    std::string in_;
    bool handshaken_ = false;
};

class RadsecTest : public OtpdTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(make_certificate(dir.file("server.pem"), dir.file("server.key"), "127.0.0.1",
                                     -60, 86400));
        ASSERT_TRUE(make_ca(dir.file("ca.pem"), dir.file("ca.key"), "RADIUS clients' CA"));
        ASSERT_TRUE(make_client_certificate(dir.file("edge.pem"), dir.file("edge.key"), "edge-gw",
                                            dir.file("ca.pem"), dir.file("ca.key")));
        ASSERT_TRUE(make_ca(dir.file("other-ca.pem"), dir.file("other-ca.key"), "Someone's CA"));
        ASSERT_TRUE(make_client_certificate(dir.file("stranger.pem"), dir.file("stranger.key"),
                                            "edge-gw", dir.file("other-ca.pem"),
                                            dir.file("other-ca.key")));
        write_secret(dir.file("api.token"), kToken + "\n");
        enroll("alice", "CODE123456");
        server =
            serve_api(dir.file("api.token"),
                      {"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("server.key"),
                       "--radsec-port", "0", "--radsec-ca", dir.file("ca.pem")});
        ASSERT_NE(server->radsec_port(), 0) << server_log();
    }

    std::unique_ptr<RadsecPeer> peer(const char* name = "edge") {
        return std::make_unique<RadsecPeer>(server->radsec_port(), dir.file("server.pem"),
                                            dir.file(std::string(name) + ".pem"),
                                            dir.file(std::string(name) + ".key"));
    }

    std::string metrics() {
        httplib::SSLClient client("127.0.0.1", server->http_port());
        client.set_ca_cert_path(dir.file("server.pem"));
        auto res = client.Get("/metrics", {{"Authorization", "Bearer " + kToken}});
        return res ? res->body : std::string();
    }

    std::unique_ptr<ServerProcess> server;
};

TEST_F(RadsecTest, PacketsOnOneStreamAreAnsweredHoweverTheWritesSplitThem) {
    auto edge = peer();
    ASSERT_TRUE(edge->handshaken()) << server_log();
    // Two packets in one write, then one in two writes, then a retransmission of it.
    const std::string status = radsec_request(radius::Code::status_server, 1);
    const std::string nobody = radsec_request(radius::Code::access_request, 2, "nobody");
    const std::string carol = radsec_request(radius::Code::access_request, 3, "carol");
    ASSERT_TRUE(edge->send(status + nobody));
    auto first = edge->packet();
    auto second = edge->packet();
    ASSERT_TRUE(first) << server_log();
    ASSERT_TRUE(second) << server_log();
    EXPECT_EQ((*first)[0], 2) << "Access-Accept to Status-Server";
    EXPECT_EQ((*second)[0], 3) << "Access-Reject";
    EXPECT_EQ((*second)[1], 2);
    radius::ParseError why{};
    auto reject = radius::parse(*second, why);
    ASSERT_TRUE(reject && reject->find(Attr::reply_message));
    EXPECT_EQ(reject->find(Attr::reply_message)->value, "unknown-user");

    ASSERT_TRUE(edge->send(carol.substr(0, 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(edge->send(carol.substr(7)));
    auto third = edge->packet();
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)[1], 3);
    ASSERT_TRUE(edge->send(carol));
    auto again = edge->packet();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *third) << "a retransmission gets the first answer";

    // Unsigned is taken (TLS vouches for the packet); wrongly signed is dropped, unanswered, and
    // the stream goes on to the next packet.
    std::string forged = radsec_request(radius::Code::access_request, 4, "nobody");
    forged[radius::kHeaderSize + 2] ^= 1;
    ASSERT_TRUE(
        edge->send(forged + radsec_request(radius::Code::access_request, 5, "dave", false)));
    auto fifth = edge->packet();
    ASSERT_TRUE(fifth);
    EXPECT_EQ((*fifth)[1], 5) << "the forged packet was answered";

    std::string text = metrics();
    EXPECT_NE(text.find("kestro_otpd_radius_duplicates_total 1\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("kestro_otpd_radius_dropped_total{reason=\"bad-message-authenticator\"} 1\n"),
        std::string::npos)
        << text;
    // Named by its certificate's CN, with no clients file to name it otherwise.
    EXPECT_NE(text.find("kestro_otpd_radius_client_answers_total{client=\"edge-gw\","
                        "answer=\"reject\"} 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(server_log().find(R"({"client":"edge-gw",)"), std::string::npos) << server_log();
    EXPECT_NE(server_log().find(R"("nas":"edge-7","outcome":"unknown-user","peer":"127.0.0.1")"),
              std::string::npos)
        << server_log();
}

// A burst of packets in one write, as a busy front sends them, their Identifiers wrapping
// around: each answered once, none taken for a retransmission of another.
TEST_F(RadsecTest, ABurstOfPacketsInOneWriteIsAnsweredOncePacketByPacket) {
    auto edge = peer();
    ASSERT_TRUE(edge->handshaken()) << server_log();
    constexpr unsigned kPackets = 600; // the Identifier wraps twice
    std::string burst;
    for (unsigned i = 1; i <= kPackets; ++i) {
        burst += radsec_request(radius::Code::access_request, static_cast<std::uint8_t>(i),
                                "nobody", true, i);
    }
    ASSERT_TRUE(edge->send(burst));
    std::size_t rejects = 0;
    for (unsigned i = 0; i < kPackets; ++i) {
        auto answer = edge->packet();
        if (!answer) {
            break;
        }
        rejects += (*answer)[0] == 3 ? 1 : 0;
    }
    EXPECT_EQ(rejects, kPackets) << server_log().substr(0, 2000);
    EXPECT_NE(metrics().find("kestro_otpd_radius_duplicates_total 0\n"), std::string::npos);
}

// A verifier that holds every request until told to answer, so that a connection's requests
// under way can be counted.
class HeldVerifier : public otpd::Verifier {
  public:
    void submit(std::unique_ptr<otpd::VerifierRequest> request) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(request));
        ++submitted_;
        changed_.notify_all();
    }
    // Waits until `count` have been submitted in all, or a few seconds have passed.
    std::size_t wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return submitted_ >= count; });
        return submitted_;
    }
    // Each held request decided: an unknown user.
    void answer_all() {
        std::vector<std::unique_ptr<otpd::VerifierRequest>> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        for (auto& request : taken) {
            std::get<otpd::VerifyJob>(request->job).found = otpd::Lookup::missing;
            request->done(request->job);
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<otpd::VerifierRequest>> held_;
    std::size_t submitted_ = 0;
};

// More requests in one write than a connection may have under way: the listener takes its
// bound's worth, reads no further until answers have gone out, then takes the rest.
TEST_F(RadsecTest, RequestsPastTheInFlightBoundWaitInTheStreamUntilAnswersGoOut) {
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    otpd::ServerStats stats;
    HeldVerifier verifier;
    otpd::RadiusRequests requests(
        loop, verifier,
        {.duplicate_window = std::chrono::seconds(30),
         .max_pending = 4096,
         .max_remembered = 65536,
         .max_challenges = 16,
         .challenge_lifetime = std::chrono::seconds(60)},
        stats, [](const std::string&) { return true; }, nullptr);
    constexpr std::size_t kBound = 8;
    otpd::RadsecListener listener(loop, requests, nullptr,
                                  {.max_connections = 16,
                                   .max_per_address = 16,
                                   .handshake_timeout = std::chrono::seconds(10),
                                   .frame_timeout = std::chrono::seconds(10),
                                   .idle_timeout = std::chrono::seconds(60),
                                   .descriptor_pause = std::chrono::milliseconds(100),
                                   .max_in_flight = kBound},
                                  stats, [](otpd::Severity, const std::string&) {});
    std::string error;
    auto context = otpd::load_client_checking_context(
        {dir.file("server.pem"), dir.file("server.key")}, dir.file("ca.pem"), error);
    ASSERT_TRUE(context) << error;
    listener.use_tls(context);
    ASSERT_TRUE(listener.open("127.0.0.1", 0, error)) << error;
    const int port = std::atoi(listener.local_address().substr(10).c_str());
    listener.start();
    std::thread running([&] { loop.run(); });

    {
        RadsecPeer edge(port, dir.file("server.pem"), dir.file("edge.pem"), dir.file("edge.key"));
        ASSERT_TRUE(edge.handshaken());
        std::string burst;
        for (unsigned i = 1; i <= 3 * kBound; ++i) {
            burst += radsec_request(radius::Code::access_request, static_cast<std::uint8_t>(i),
                                    "nobody", true, i);
        }
        ASSERT_TRUE(edge.send(burst));
        EXPECT_EQ(verifier.wait_for(kBound), kBound);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(verifier.wait_for(0), kBound) << "past the bound before any answer";
        std::size_t answered = 0;
        for (std::size_t round = 1; round <= 3; ++round) {
            verifier.answer_all();
            for (std::size_t i = 0; i < kBound; ++i) {
                auto reply = edge.packet();
                ASSERT_TRUE(reply) << "round " << round;
                answered += (*reply)[0] == 3 ? 1 : 0;
            }
            EXPECT_EQ(verifier.wait_for(std::min(3, static_cast<int>(round) + 1) * kBound),
                      std::min<std::size_t>(3, round + 1) * kBound);
        }
        EXPECT_EQ(answered, 3 * kBound);
    }
    boost::asio::post(loop, [&] {
        listener.stop();
        work.reset();
    });
    running.join();
}

TEST_F(RadsecTest, PeersWithoutTheCasCertificateOrWithAnImpossibleFrameAreClosedUnanswered) {
    struct Case {
        const char* what;
        const char* cert; // nullptr: none
    };
    for (const Case& c :
         {Case{"a certificate of another CA", "stranger"}, Case{"no certificate", nullptr}}) {
        RadsecPeer stranger(server->radsec_port(), dir.file("server.pem"),
                            c.cert ? dir.file(std::string(c.cert) + ".pem") : "",
                            c.cert ? dir.file(std::string(c.cert) + ".key") : "");
        stranger.send(radsec_request(radius::Code::status_server, 1));
        EXPECT_FALSE(stranger.packet()) << c.what << " was answered";
    }
    // A length field no packet has: nothing after it can be framed, so the stream ends.
    for (std::size_t length : {3u, 5000u}) {
        auto edge = peer();
        std::string frame = radsec_request(radius::Code::status_server, 1);
        frame[2] = static_cast<char>(length >> 8);
        frame[3] = static_cast<char>(length & 0xff);
        ASSERT_TRUE(edge->send(frame));
        EXPECT_FALSE(edge->packet()) << length;
    }
    std::string text = metrics();
    EXPECT_NE(text.find("kestro_otpd_radsec_refused_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kestro_otpd_radius_dropped_total{reason=\"malformed\"} 2\n"),
              std::string::npos)
        << text;
    EXPECT_NE(server_log().find("RadSec peer 127.0.0.1:"), std::string::npos) << server_log();
    // Still answering the CA's clients.
    auto edge = peer();
    ASSERT_TRUE(edge->send(radsec_request(radius::Code::status_server, 9)));
    auto status = edge->packet();
    ASSERT_TRUE(status) << server_log();
    EXPECT_EQ((*status)[0], 2);
}

// SIGHUP: a new certificate serves the connections after it; one that does not load leaves
// the one in use.
TEST_F(RadsecTest, SighupReloadsTheCertificateAndKeepsItWhenTheNewOneIsBroken) {
    ASSERT_TRUE(
        make_certificate(dir.file("server.pem"), dir.file("server.key"), "127.0.0.1", -60, 86400));
    kill(server->pid(), SIGHUP);
    for (int i = 0;
         i < 100 && server_log().find("RadSec certificate reloaded") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(server_log().find("RadSec certificate reloaded"), std::string::npos) << server_log();
    // The client trusts the new certificate alone: the handshake says which one is served.
    auto edge = peer();
    ASSERT_TRUE(edge->handshaken()) << server_log();
    ASSERT_TRUE(edge->send(radsec_request(radius::Code::status_server, 1)));
    EXPECT_TRUE(edge->packet());

    const std::string good = read_file(dir.file("server.pem"));
    write_secret(dir.file("server.pem"), "not a certificate\n");
    kill(server->pid(), SIGHUP);
    for (int i = 0;
         i < 100 && server_log().find("cannot reload the RadSec certificate") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(server_log().find("keeping the one in use"), std::string::npos) << server_log();
    write_secret(dir.file("server.pem"), good);
    auto still = peer();
    EXPECT_TRUE(still->handshaken()) << server_log();
}

// A connection that never begins its handshake is closed at the deadline of an unproven peer
// (--timeout), and one address holds no more than its bound open at once.
TEST_F(RadsecTest, SilentPeersAreClosedAtTheDeadlineAndOneAddressHoldsItsBound) {
    ServerProcess strict({"--db", db, "--group", "modp512", "--allow-weak-group", "--tls-cert",
                          dir.file("server.pem"), "--tls-key", dir.file("server.key"),
                          "--radsec-port", "0", "--radsec-ca", dir.file("ca.pem"), "--timeout", "1",
                          "--max-connections-per-address", "2"},
                         dir.file("strict.log"));
    ASSERT_NE(strict.radsec_port(), 0) << read_file(dir.file("strict.log"));
    auto connect_silent = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(strict.radsec_port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        timeval wait{4, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    };
    // How the server ended the connection within the 4 s wait: "closed" (its deadline, an
    // orderly close), "reset" (refused at accept), or "open".
    auto ended = [](int fd) -> std::string {
        char byte = 0;
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0) {
            return "closed";
        }
        return n < 0 && errno == ECONNRESET ? "reset" : "open";
    };
    int first = connect_silent();
    int second = connect_silent();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int third = connect_silent();
    EXPECT_EQ(ended(third), "reset") << "a third connection from one address";
    EXPECT_EQ(ended(first), "closed") << "the unproven deadline";
    EXPECT_EQ(ended(second), "closed");
    for (int fd : {first, second, third}) {
        close(fd);
    }
    // The bound frees with them: a peer of the CA's is served.
    RadsecPeer edge(strict.radsec_port(), dir.file("server.pem"), dir.file("edge.pem"),
                    dir.file("edge.key"));
    ASSERT_TRUE(edge.send(radsec_request(radius::Code::status_server, 1)));
    EXPECT_TRUE(edge.packet()) << read_file(dir.file("strict.log"));
}

TEST_F(RadsecTest, RadsecWithoutItsCaOrCertificateIsAUsageError) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--radsec-port", "0", "--tls-cert", dir.file("server.pem"), "--tls-key",
          dir.file("server.key")},
         "--radsec-ca"},
        {{"--radsec-port", "0", "--radsec-ca", dir.file("ca.pem")}, "--tls-cert"},
        {{"--radsec-ca", dir.file("ca.pem")}, "--radsec-ca goes with"},
        {{"--tls-cert", dir.file("server.pem"), "--tls-key", dir.file("server.key")},
         "--tls-cert and --tls-key go with"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_otpd(args);
        EXPECT_EQ(r.exit_code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A CA file that holds no certificate stops the server before it listens.
    write_secret(dir.file("empty.pem"), "");
    auto r = run_otpd({"serve", "--db", db, "--port", "0", "--radsec-port", "0", "--tls-cert",
                       dir.file("server.pem"), "--tls-key", dir.file("server.key"), "--radsec-ca",
                       dir.file("empty.pem")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("empty.pem"), std::string::npos) << r.err;
}

} // namespace
} // namespace otpd_test

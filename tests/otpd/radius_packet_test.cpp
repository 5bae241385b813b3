// RADIUS packets: the hidden password's blocks, replies' authenticators as an independent MD5
// computes them, and a running server dropping every malformed or unwelcome datagram, counted
// by reason in /metrics, while it still answers.
#include "otpd_fixture.h"
#include "postgres_server.h"
#include "protocol/radius_packet.h"
#include "radius_udp.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace otpd_test {
namespace {

namespace radius = otpd::radius;
using radius::Attr;

const std::string kSecret = "a-secret-of-twenty-bytes";
const radius::Authenticator kAuthenticator = {1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};

radius::Attribute attr(Attr type, std::string value) {
    return {static_cast<std::uint8_t>(type), std::move(value)};
}

TEST(RadiusPacket, HiddenPasswordsRoundTripInWholeBlocksOnly) {
    for (std::size_t size : {1u, 6u, 16u, 17u, 128u}) {
        std::string password(size, 'p');
        password.back() = 'q';
        std::string hidden = radius::hide_password(password, kSecret, kAuthenticator);
        EXPECT_EQ(hidden.size(), std::max<std::size_t>(16, (size + 15) / 16 * 16)) << size;
        auto revealed = radius::reveal_password(hidden, kSecret, kAuthenticator);
        ASSERT_TRUE(revealed) << size;
        EXPECT_EQ(revealed->text(), password) << size;
        // Another secret reveals something else.
        auto other = radius::reveal_password(hidden, "another-secret-entirely", kAuthenticator);
        EXPECT_TRUE(!other || other->text() != password);
    }
    for (std::size_t size : {0u, 15u, 17u, 144u}) {
        EXPECT_FALSE(radius::reveal_password(std::string(size, 'x'), kSecret, kAuthenticator))
            << size;
    }
}

TEST(RadiusPacket, ReplyAuthenticatorIsTheMd5OverTheReplyAndTheSecret) {
    std::string request = radius::request(radius::Code::access_request, 9, kAuthenticator,
                                          {attr(Attr::proxy_state, "p1")}, kSecret, true);
    ASSERT_TRUE(radius::message_authenticator_valid(request, kSecret));
    EXPECT_FALSE(radius::message_authenticator_valid(request, "not-the-secret-here"));
    radius::ParseError why{};
    auto packet = radius::parse(request, why);
    ASSERT_TRUE(packet);
    std::string reply = radius::reply(radius::Code::access_reject, *packet,
                                      {attr(Attr::reply_message, "wrong")}, kSecret);
    // RFC 2865 §3: MD5(Code+ID+Length+RequestAuth+Attributes+Secret).
    std::string input = reply;
    std::copy(kAuthenticator.begin(), kAuthenticator.end(), input.begin() + 4);
    input += kSecret;
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
    EXPECT_EQ(reply.substr(4, 16), std::string(reinterpret_cast<char*>(digest), 16));
    auto parsed = radius::parse(reply, why);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->attributes.size(), 3u);
    EXPECT_EQ(parsed->attributes[0].type, static_cast<std::uint8_t>(Attr::message_authenticator));
    EXPECT_EQ(parsed->attributes[1].value, "wrong");
    EXPECT_EQ(parsed->attributes[2].value, "p1");
}

class RadiusServerTest : public OtpdTest {
  protected:
    void SetUp() override {
        write_secret(dir.file("clients"), "127.0.0.1 " + kSecret + "\n");
        write_secret(dir.file("api.token"), "t0k3n-for-the-api-0123456789abcdef\n");
        enroll("alice", "CODE123456");
        server = serve_api(dir.file("api.token"),
                           {"--radius-port", "0", "--radius-clients", dir.file("clients")});
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->radius_port(), 0) << server_log();
    }

    std::string metrics() {
        httplib::Client client("127.0.0.1", server->http_port());
        auto res = client.Get("/metrics",
                              {{"Authorization", "Bearer t0k3n-for-the-api-0123456789abcdef"}});
        return res ? res->body : std::string();
    }

    static std::string signed_request(radius::Code code, const std::vector<radius::Attribute>& a,
                                      std::uint8_t id = 1) {
        return radius::request(code, id, kAuthenticator, a, kSecret, true);
    }

    std::unique_ptr<ServerProcess> server;
};

TEST_F(RadiusServerTest, MalformedAndUnwelcomeDatagramsAreDroppedCountedAndTheServerAnswers) {
    const std::string good = signed_request(
        radius::Code::access_request,
        {attr(Attr::user_name, "nobody"),
         attr(Attr::user_password, radius::hide_password("123456", kSecret, kAuthenticator))});
    auto with_length = [](std::string packet, std::size_t length) {
        packet[2] = static_cast<char>(length >> 8);
        packet[3] = static_cast<char>(length & 0xff);
        return packet;
    };
    std::string overrun = good;
    overrun[radius::kHeaderSize + 19] = static_cast<char>(200); // the User-Name's length
    std::string zero_attribute = good;
    zero_attribute[radius::kHeaderSize + 19] = 0;
    std::string forged = good;
    forged[radius::kHeaderSize + 2] ^= 1; // the Message-Authenticator's first byte
    std::string unsigned_request = radius::request(
        radius::Code::access_request, 1, kAuthenticator,
        {attr(Attr::user_name, "nobody"),
         attr(Attr::user_password, radius::hide_password("123456", kSecret, kAuthenticator))},
        kSecret, false);
    struct Case {
        const char* what;
        std::string datagram;
        const char* reason;
    };
    const Case cases[] = {
        {"shorter than a header", good.substr(0, 19), "malformed"},
        {"length field past the datagram", with_length(good, good.size() + 1), "malformed"},
        {"length field under a header", with_length(good, 19), "malformed"},
        {"attribute overrunning the packet", overrun, "malformed"},
        {"attribute of length 0", zero_attribute, "malformed"},
        {"unknown code", signed_request(static_cast<radius::Code>(99), {}), "malformed"},
        {"password of 15 bytes",
         signed_request(
             radius::Code::access_request,
             {attr(Attr::user_name, "nobody"), attr(Attr::user_password, "123456789012345")}),
         "malformed"},
        {"accounting", signed_request(radius::Code::accounting_request, {}), "accounting"},
        {"wrong Message-Authenticator", forged, "bad-message-authenticator"},
        {"no Message-Authenticator", unsigned_request, "no-message-authenticator"},
    };
    RadiusUdp client(server->radius_port());
    for (const Case& c : cases) {
        EXPECT_FALSE(client.ask(c.datagram, 300)) << c.what << " was answered";
    }
    std::string text = metrics();
    for (const char* reason :
         {"malformed", "accounting", "bad-message-authenticator", "no-message-authenticator"}) {
        int expected = 0;
        for (const Case& c : cases) {
            expected += std::string(c.reason) == reason ? 1 : 0;
        }
        EXPECT_NE(text.find("kestro_otpd_radius_dropped_total{reason=\"" + std::string(reason) +
                            "\"} " + std::to_string(expected) + "\n"),
                  std::string::npos)
            << reason << "\n"
            << text;
    }
    // Still answering, and the reply is for the well-formed request alone.
    auto answer = client.ask(good);
    ASSERT_TRUE(answer) << server_log();
    EXPECT_EQ(static_cast<int>((*answer)[0]), 3);
    text = metrics();
    EXPECT_NE(text.find("kestro_otpd_radius_answers_total{answer=\"reject\"} 1\n"),
              std::string::npos);
    // Per client: the one client (named by its address) had the Reject and every drop above.
    EXPECT_NE(text.find("kestro_otpd_radius_client_answers_total{client=\"127.0.0.1\","
                        "answer=\"reject\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kestro_otpd_radius_client_dropped_total{client=\"127.0.0.1\"} " +
                        std::to_string(std::size(cases)) + "\n"),
              std::string::npos)
        << text;

    // Status-Server is answered, signed (RFC 5997).
    auto status = client.ask(signed_request(radius::Code::status_server, {}, 2));
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<int>((*status)[0]), 2);
    // A reply's Message-Authenticator is over the request's authenticator in its header.
    std::string as_signed = *status;
    std::copy(kAuthenticator.begin(), kAuthenticator.end(), as_signed.begin() + 4);
    EXPECT_TRUE(radius::message_authenticator_valid(as_signed, kSecret));
}

TEST_F(RadiusServerTest, ClientsFileOthersCanReadOrWithShortSecretsIsRefused) {
    std::string clients = dir.file("open-clients");
    {
        int fd = ::open(clients.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string text = "127.0.0.1 " + kSecret + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ::chmod(clients.c_str(), 0644);
    }
    auto refused = run_otpd(
        {"serve", "--db", db, "--port", "0", "--radius-port", "0", "--radius-clients", clients});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("readable by nobody else (chmod 600)"), std::string::npos)
        << refused.err;

    std::string short_clients = dir.file("short-clients");
    write_secret(short_clients, "# old switch\n10.0.0.0/8 shortsecret\n");
    auto short_secret = run_otpd({"serve", "--db", db, "--port", "0", "--radius-port", "0",
                                  "--radius-clients", short_clients});
    EXPECT_EQ(short_secret.exit_code, 1);
    EXPECT_NE(short_secret.err.find("line 2: the shared secret is shorter than 16 bytes"),
              std::string::npos)
        << short_secret.err;
    EXPECT_EQ(short_secret.err.find("shortsecret"), std::string::npos) << "the secret printed";
}

// SIGHUP re-reads the clients file: the new secret holds at once and the old one no longer;
// a file that no longer reads is named in the log and the clients stay as they were.
TEST_F(RadiusServerTest, SighupRereadsTheClientsAndKeepsThemWhenTheFileIsBroken) {
    const std::string rotated = "the-rotated-secret-of-the-gateway";
    auto ask_with = [&](const std::string& secret, std::uint8_t id) {
        RadiusUdp client(server->radius_port());
        return client.ask(
            radius::request(radius::Code::status_server, id, kAuthenticator, {}, secret, true),
            500);
    };
    ASSERT_TRUE(ask_with(kSecret, 1));
    auto rewrite = [&](const std::string& text, mode_t mode) {
        std::string path = dir.file("clients.new");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ::chmod(path.c_str(), mode);
        ASSERT_EQ(::rename(path.c_str(), dir.file("clients").c_str()), 0);
    };
    auto hup_and_wait_for = [&](const std::string& line) {
        ::kill(server->pid(), SIGHUP);
        for (int i = 0; i < 50 && server_log().find(line) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return server_log().find(line) != std::string::npos;
    };
    rewrite("127.0.0.1 " + rotated + " name=rotated\n", 0600);
    ASSERT_TRUE(hup_and_wait_for("RADIUS clients re-read from")) << server_log();
    EXPECT_TRUE(ask_with(rotated, 2));
    EXPECT_FALSE(ask_with(kSecret, 3)) << "the old secret still answered";

    rewrite("127.0.0.1 " + kSecret + "\n", 0644);
    ASSERT_TRUE(hup_and_wait_for("the RADIUS clients stay as they were")) << server_log();
    EXPECT_TRUE(ask_with(rotated, 4));
    EXPECT_FALSE(ask_with(kSecret, 5));
    EXPECT_EQ(server_log().find(rotated), std::string::npos) << "a secret in the log";
}

// The database's host hangs (every PostgreSQL process stopped): Status-Server goes unanswered,
// so that a front marks the server dead, and so does an Access-Request that cannot be decided
// in time, rather than being rejected as if the user were wrong; both are answered again once
// the host is back.
TEST_F(RadiusServerTest, AStalledDatabaseSilencesStatusServerAndAccessRequestsUntilItIsBack) {
    std::string why;
    std::string pg_db;
    if (!use_postgresql(dir, pg_db, why)) {
        GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    }
    PostgresCredentialsReset reset;
    ASSERT_EQ(run_otpd({"enroll", "--db", pg_db, "alice", "CODE123456"}).exit_code, 0);
    ServerProcess pg_server({"--db", pg_db, "--group", "modp512", "--allow-weak-group",
                             "--db-timeout", "1", "--radius-port", "0", "--radius-clients",
                             dir.file("clients")},
                            dir.file("pg-server.log"));
    ASSERT_NE(pg_server.radius_port(), 0) << read_file(dir.file("pg-server.log"));
    RadiusUdp client(pg_server.radius_port());
    std::uint8_t id = 10;
    auto status_answered = [&] {
        return client.ask(signed_request(radius::Code::status_server, {}, ++id), 300).has_value();
    };
    auto eventually = [&](bool wanted) {
        for (int i = 0; i < 20; ++i) {
            if (status_answered() == wanted) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(eventually(true));

    PostgresServer* postgres = PostgresServer::get(why);
    ASSERT_TRUE(postgres);
    struct Resume {
        PostgresServer* postgres;
        ~Resume() { postgres->signal_all(SIGCONT); }
    } resume{postgres};
    ASSERT_TRUE(postgres->signal_all(SIGSTOP));
    EXPECT_TRUE(eventually(false)) << "Status-Server still answered with the database stalled";
    const std::string request = signed_request(
        radius::Code::access_request,
        {attr(Attr::user_name, "alice"),
         attr(Attr::user_password, radius::hide_password("123456", kSecret, kAuthenticator))},
        99);
    EXPECT_FALSE(client.ask(request, 2500)) << "answered without a decision";

    ASSERT_TRUE(postgres->signal_all(SIGCONT));
    EXPECT_TRUE(eventually(true)) << "Status-Server silent after the database came back";
    // The retransmission is decided afresh, now that it can be.
    auto answer = client.ask(request, 3000);
    ASSERT_TRUE(answer) << read_file(dir.file("pg-server.log"));
    EXPECT_EQ(static_cast<int>((*answer)[0]), 3);
}

} // namespace
} // namespace otpd_test

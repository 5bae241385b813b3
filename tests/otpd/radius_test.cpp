// The RADIUS port against clients nobody here wrote: radclient (freeradius-utils) asking with
// passcodes of the real token, registered by the built kestro program, and the retransmissions
// of one request sent from one socket.
#include "otpd_fixture.h"
#include "protocol/radius_packet.h"
#include "radius_udp.h"
#include "real_token.h"
#include "test_certificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace otpd_test {
namespace {

namespace radius = otpd::radius;

const std::string kSecret = "s3cret-of-the-vpn-gateway";
const std::string kTokenSecrets = "KEY-0123456789ABCDEF\n135790\n";

struct Answer {
    std::string code; // "Access-Accept", "Access-Reject", or empty for no reply
    std::string message;
    std::string output;
};

class RadiusTest : public OtpdTest {
  protected:
    void SetUp() override {
        // The suite needs radclient: a missing one fails here rather than skipping the door.
        ASSERT_EQ(access("/usr/bin/radclient", X_OK), 0)
            << "radclient is missing: apt-get install freeradius-utils (scripts/deps.sh test)";
        enroll("alice", "CODE123456");
        // The secrets reach radclient in files (-S), never on its command line.
        write_secret(dir.file("secret"), kSecret + "\n");
        write_secret(dir.file("wrong-secret"), "not-the-secret-of-this-gateway\n");
        write_secret(dir.file("clients"), "# the VPN gateway\n"
                                          "127.0.0.1/32 " +
                                              kSecret +
                                              " name=vpn\n"
                                              "::1 " +
                                              kSecret +
                                              " name=old-gear require_message_authenticator=no\n");
        server = serve({"--group", "modp512", "--allow-weak-group", "--radius-port", "0",
                        "--radius-listen", "::", "--radius-clients", dir.file("clients"),
                        "--max-failures", "3"});
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->radius_port(), 0) << server->listening_line() << "\n" << server_log();
#if defined(KESTRO_PROGRAM) && defined(KESTRO_AGENT_LIBRARY)
        token = std::make_unique<RealToken>(token_dir, server->port());
        ASSERT_EQ(token->run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY), 0) << token->err();
        ASSERT_EQ(token->run("register --id alice --auth-code -", "CODE123456\n"), 0)
            << token->err() << server_log();
        ASSERT_EQ(token->run("set-pin --stdin", kTokenSecrets), 0) << token->err();
#endif
    }

    std::string passcode() {
        if (!token || token->run("passcode --json --stdin", kTokenSecrets) != 0) {
            ADD_FAILURE() << (token ? token->err() : "no token");
            return {};
        }
        return nlohmann::json::parse(token->out())["passcode"].get<std::string>();
    }

    // radclient's one Access-Request of `attributes`, to the IPv4 or IPv6 loopback, sent once.
    // A request that must go unanswered waits a second for nothing; one that must be answered
    // waits long enough for a loaded machine (a sanitizer build beside the rest of the suite).
    Answer radclient(const std::string& attributes, bool ipv6 = false,
                     const std::string& secret_file = "secret", int wait_seconds = 10) {
        write_secret(dir.file("request"), attributes + "\n");
        std::string target =
            (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(server->radius_port());
        std::string command = "radclient -x -r 1 -t " + std::to_string(wait_seconds) + " -S '" +
                              dir.file(secret_file) + "' " + target + " auth <'" +
                              dir.file("request") + "' >'" + dir.file("radclient.out") + "' 2>&1";
        std::system(command.c_str());
        Answer answer;
        answer.output = read_file(dir.file("radclient.out"));
        for (const char* code : {"Access-Accept", "Access-Reject"}) {
            if (answer.output.find(std::string("Received ") + code) != std::string::npos) {
                answer.code = code;
            }
        }
        const std::string field = "Reply-Message = \"";
        if (auto at = answer.output.find(field); at != std::string::npos) {
            at += field.size();
            answer.message = answer.output.substr(at, answer.output.find('"', at) - at);
        }
        return answer;
    }

    static std::string pap(const std::string& user, const std::string& code) {
        return "User-Name = \"" + user + "\", User-Password = \"" + code +
               "\", Message-Authenticator = 0x00, NAS-Identifier = \"gw1\"";
    }

    TempDir token_dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<RealToken> token;
};

TEST_F(RadiusTest, RadclientPasscodeAcceptedThenReplayedWrongUnknownChapAndLocked) {
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    Answer accepted = radclient(pap("alice", code));
    EXPECT_EQ(accepted.code, "Access-Accept") << accepted.output << server_log();
    EXPECT_EQ(accepted.message, "accepted");
    // radclient checks the reply's Message-Authenticator and Response Authenticator: a wrong
    // one would be "invalid", not received.
    EXPECT_EQ(accepted.output.find("invalid"), std::string::npos) << accepted.output;

    Answer replayed = radclient(pap("alice", code));
    EXPECT_EQ(replayed.code, "Access-Reject") << replayed.output;
    EXPECT_EQ(replayed.message, "replayed");
    std::string wrong_code = code;
    wrong_code[0] = wrong_code[0] == '9' ? '0' : static_cast<char>(wrong_code[0] + 1);
    Answer wrong = radclient(pap("alice", wrong_code));
    EXPECT_EQ(wrong.code, "Access-Reject");
    EXPECT_EQ(wrong.message, "wrong");
    Answer unknown = radclient(pap("mallory", code));
    EXPECT_EQ(unknown.code, "Access-Reject");
    EXPECT_EQ(unknown.message, "unknown-user");
    // radclient turns CHAP-Password into the CHAP hash of it: refused, saying what is needed.
    Answer chap = radclient("User-Name = \"alice\", CHAP-Password = \"" + code +
                            "\", Message-Authenticator = 0x00");
    EXPECT_EQ(chap.code, "Access-Reject");
    EXPECT_EQ(chap.message.rfind("PAP is needed", 0), 0u) << chap.output;
    EXPECT_NE(server_log().find(R"({"client":"vpn","detail":"PAP is needed)"), std::string::npos)
        << server_log();

    // Three wrong passcodes in a row lock alice (a replay proves nothing and counts for none).
    for (int failure = 2; failure <= 3; ++failure) {
        EXPECT_EQ(radclient(pap("alice", wrong_code)).message, "wrong") << failure;
    }
    Answer locked = radclient(pap("alice", passcode()));
    EXPECT_EQ(locked.code, "Access-Reject");
    EXPECT_EQ(locked.message.rfind("locked until 20", 0), 0u) << locked.message;

    // The audit names the client by its name in the clients file and the NAS by its own.
    std::string log = server_log();
    EXPECT_NE(log.find(R"({"client":"vpn","drift":)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("nas":"gw1","outcome":"ok","peer":"127.0.0.1")"), std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("nas":"gw1","outcome":"unknown-user")"), std::string::npos) << log;
    EXPECT_EQ(log.find(code), std::string::npos) << "a passcode in the log";
}

TEST_F(RadiusTest, UnsignedOrWrongSecretRequestsAreDroppedAndDecideNothing) {
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    Answer unsigned_request =
        radclient("User-Name = \"alice\", User-Password = \"" + code + "\"", false, "secret", 1);
    EXPECT_EQ(unsigned_request.code, "") << unsigned_request.output;
    EXPECT_NE(unsigned_request.output.find("No reply"), std::string::npos);
    Answer wrong_secret = radclient(pap("alice", code), false, "wrong-secret", 1);
    EXPECT_EQ(wrong_secret.code, "") << wrong_secret.output;
    // Neither used the passcode up.
    Answer accepted = radclient(pap("alice", code));
    EXPECT_EQ(accepted.code, "Access-Accept") << accepted.output << server_log();

    // Old gear's client, over IPv6, may leave it out; its answers still carry one, first.
    Answer old_gear = radclient("User-Name = \"alice\", User-Password = \"" + code + "\"", true);
    EXPECT_EQ(old_gear.code, "Access-Reject") << old_gear.output;
    EXPECT_EQ(old_gear.message, "replayed");
    EXPECT_NE(old_gear.output.find("Message-Authenticator = 0x"), std::string::npos);
    EXPECT_NE(server_log().find("RADIUS client old-gear may send requests without a "
                                "Message-Authenticator"),
              std::string::npos)
        << server_log();
    EXPECT_EQ(server_log().find(kSecret), std::string::npos) << "a shared secret in the log";
}

// A retransmission (same port, Identifier and Request Authenticator) gets the first answer
// again, byte for byte, without a second verify that would call it replayed; Proxy-State comes
// back in its order after the server's own attributes.
TEST_F(RadiusTest, RetransmissionGetsTheSameAcceptAndIsVerifiedOnce) {
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    radius::Authenticator authenticator{};
    std::mt19937 random(std::random_device{}());
    for (auto& byte : authenticator) {
        byte = static_cast<std::uint8_t>(random());
    }
    auto attr = [](radius::Attr type, std::string value) {
        return radius::Attribute{static_cast<std::uint8_t>(type), std::move(value)};
    };
    std::string request = radius::request(
        radius::Code::access_request, 42, authenticator,
        {attr(radius::Attr::user_name, "alice"),
         attr(radius::Attr::user_password, radius::hide_password(code, kSecret, authenticator)),
         attr(radius::Attr::proxy_state, "first-proxy"),
         attr(radius::Attr::proxy_state, "second-proxy")},
        kSecret, true);
    RadiusUdp client(server->radius_port());
    auto first = client.ask(request);
    ASSERT_TRUE(first) << server_log();
    auto again = client.ask(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(static_cast<int>((*first)[0]), 2) << "Access-Accept";
    EXPECT_EQ(static_cast<int>((*first)[1]), 42);
    radius::ParseError why{};
    auto reply = radius::parse(*first, why);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->attributes.size(), 4u);
    EXPECT_EQ(reply->attributes[0].type,
              static_cast<std::uint8_t>(radius::Attr::message_authenticator));
    EXPECT_EQ(reply->attributes[2].value, "first-proxy");
    EXPECT_EQ(reply->attributes[3].value, "second-proxy");

    std::string log = server_log();
    std::size_t verifies = 0;
    for (auto at = log.find("\"event\":\"verify\""); at != std::string::npos;
         at = log.find("\"event\":\"verify\"", at + 1)) {
        ++verifies;
    }
    EXPECT_EQ(verifies, 1u) << log;
    // A new request with the same passcode is no retransmission.
    authenticator[0] ^= 1;
    auto fresh = client.ask(radius::request(
        radius::Code::access_request, 42, authenticator,
        {attr(radius::Attr::user_name, "alice"),
         attr(radius::Attr::user_password, radius::hide_password(code, kSecret, authenticator))},
        kSecret, true));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(static_cast<int>((*fresh)[0]), 3) << "Access-Reject";
}

// An empty password is asked for the passcode (Access-Challenge with a State), which the next
// request brings with that State once; the State does not serve a second time.
TEST_F(RadiusTest, EmptyPasswordIsChallengedAndTheStateBringsThePasscodeOnce) {
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    std::mt19937 random(std::random_device{}());
    auto ask = [&](RadiusUdp& client, const std::string& password,
                   const std::string* state) -> std::optional<radius::Packet> {
        radius::Authenticator authenticator{};
        for (auto& byte : authenticator) {
            byte = static_cast<std::uint8_t>(random());
        }
        std::vector<radius::Attribute> attributes = {
            {static_cast<std::uint8_t>(radius::Attr::user_name), "alice"},
            {static_cast<std::uint8_t>(radius::Attr::user_password),
             radius::hide_password(password, kSecret, authenticator)}};
        if (state) {
            attributes.push_back({static_cast<std::uint8_t>(radius::Attr::state), *state});
        }
        auto reply = client.ask(radius::request(radius::Code::access_request, 1, authenticator,
                                                attributes, kSecret, true));
        radius::ParseError why{};
        return reply ? radius::parse(*reply, why) : std::nullopt;
    };
    RadiusUdp client(server->radius_port());
    auto challenge = ask(client, "", nullptr);
    ASSERT_TRUE(challenge) << server_log();
    EXPECT_EQ(challenge->code, static_cast<std::uint8_t>(radius::Code::access_challenge));
    const radius::Attribute* state = challenge->find(radius::Attr::state);
    ASSERT_TRUE(state);
    ASSERT_TRUE(challenge->find(radius::Attr::reply_message));
    EXPECT_EQ(challenge->find(radius::Attr::reply_message)->value, "Passcode:");
    const std::string state_value = state->value;

    auto accepted = ask(client, code, &state_value);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->code, static_cast<std::uint8_t>(radius::Code::access_accept));
    auto again = ask(client, code, &state_value);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, static_cast<std::uint8_t>(radius::Code::access_reject));
    ASSERT_TRUE(again->find(radius::Attr::reply_message));
    EXPECT_NE(again->find(radius::Attr::reply_message)->value.find("challenge has expired"),
              std::string::npos);
}

// A UDP port free on loopback now, for a program that must be told its port.
int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// How a front proxies over RADIUS/TLS: its client certificate and key, and the CA file it
// checks the home server's certificate by.
struct FrontTls {
    std::string cert;
    std::string key;
    std::string ca;
};

// FreeRADIUS 3.2 in the foreground with a configuration of the test's own: a front that takes
// the gear's requests with its own secret and proxies every one to kestro-otpd, as sites run
// it, over UDP or (with `tls`) over TLS. Stopped by its PID.
class FreeRadiusFront {
  public:
    // `home_ports`: the servers of its fail-over pool, the first preferred.
    FreeRadiusFront(const TempDir& dir, const std::vector<int>& home_ports,
                    const std::string& home_secret, const std::string& front_secret,
                    const FrontTls* tls = nullptr, const std::string& name = "freeradius")
        : dir_(dir.file(name)), port_(free_udp_port()) {
        mkdir(dir_.c_str(), 0700);
        std::ofstream(dir_ + "/dictionary") << "$INCLUDE /usr/share/freeradius/dictionary\n";
        // Every item and every brace on its own line, as FreeRADIUS's parser wants them.
        std::ofstream conf(dir_ + "/radiusd.conf");
        for (const char* folder : {"logdir", "raddbdir", "radacctdir", "confdir", "modconfdir",
                                   "certdir", "cadir", "run_dir", "db_dir"}) {
            conf << folder << " = " << dir_ << "\n";
        }
        conf << "prefix = /usr\nlibdir = /usr/lib/freeradius\nname = radiusd\n"
             << "pidfile = " << dir_ << "/radiusd.pid\n"
             << "max_request_time = 30\ncleanup_delay = 5\nmax_requests = 1024\n"
             << "hostname_lookups = no\nproxy_requests = yes\n"
             << "log {\ndestination = stdout\n}\n"
             << "security {\nallow_core_dumps = no\n}\n"
             << "client gear {\nipaddr = 127.0.0.1\nsecret = " << front_secret << "\n}\n"
             << "listen {\ntype = auth\nipaddr = 127.0.0.1\nport = " << port_
             << "\nvirtual_server = default\n}\n"
             // Without it the proxy's socket binds to every address.
             << "listen {\ntype = proxy\nipaddr = 127.0.0.1\nport = 0\n}\n";
        for (std::size_t i = 0; i < home_ports.size(); ++i) {
            conf << "home_server kestro" << i
                 << " {\ntype = auth\nipaddr = 127.0.0.1\nport = " << home_ports[i]
                 << "\nsecret = " << (tls ? "radsec" : home_secret)
                 << "\nresponse_window = 3\nstatus_check = none\n";
            if (tls) {
                conf << "proto = tcp\ntls {\nprivate_key_file = " << tls->key
                     << "\ncertificate_file = " << tls->cert << "\nca_file = " << tls->ca
                     << "\nfragment_size = 8192\n}\n";
            }
            conf << "}\n";
        }
        conf << "home_server_pool kestro_pool {\ntype = fail-over\n";
        for (std::size_t i = 0; i < home_ports.size(); ++i) {
            conf << "home_server = kestro" << i << "\n";
        }
        conf << "}\n"
             << "realm DEFAULT {\nauth_pool = kestro_pool\nnostrip\n}\n"
             << "server default {\nauthorize {\nupdate control {\n"
             << "&Proxy-To-Realm := \"DEFAULT\"\n}\n}\nauthenticate {\n}\n}\n";
        conf.close();
        chmod((dir_ + "/radiusd.conf").c_str(), 0600);
        log_ = dir_ + "/log";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            // TLS sockets need FreeRADIUS's threads, which -X turns off.
            if (tls) {
                execl("/usr/sbin/freeradius", "freeradius", "-f", "-xx", "-l", "stdout", "-d",
                      dir_.c_str(), "-n", "radiusd", static_cast<char*>(nullptr));
            } else {
                execl("/usr/sbin/freeradius", "freeradius", "-X", "-d", dir_.c_str(), "-n",
                      "radiusd", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (read_file(log_).find("Ready to process requests") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~FreeRadiusFront() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const {
        return read_file(log_).find("Ready to process requests") != std::string::npos;
    }
    int port() const { return port_; }
    std::string log() const { return read_file(log_); }

  private:
    std::string dir_;
    int port_;
    std::string log_;
    pid_t pid_ = -1;
};

// FreeRADIUS in front, proxying over UDP: the gear asks the front with the front's secret, the
// front asks us with ours and carries our answer back, Reply-Message and all.
TEST_F(RadiusTest, FreeRadiusFrontProxiesToTheServer) {
    ASSERT_EQ(access("/usr/sbin/freeradius", X_OK), 0)
        << "freeradius is missing: apt-get install freeradius (scripts/deps.sh test)";
    const std::string front_secret = "secret-between-the-gear-and-front";
    FreeRadiusFront front(dir, {server->radius_port()}, kSecret, front_secret);
    ASSERT_TRUE(front.ready()) << front.log();
    write_secret(dir.file("front-secret"), front_secret + "\n");
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    auto through_front = [&](const std::string& attributes) {
        write_secret(dir.file("request"), attributes + "\n");
        std::string command = "radclient -x -r 1 -t 5 -S '" + dir.file("front-secret") +
                              "' 127.0.0.1:" + std::to_string(front.port()) + " auth <'" +
                              dir.file("request") + "' >'" + dir.file("front.out") + "' 2>&1";
        std::system(command.c_str());
        return read_file(dir.file("front.out"));
    };
    std::string accepted = through_front(pap("alice", code));
    EXPECT_NE(accepted.find("Received Access-Accept"), std::string::npos)
        << accepted << front.log() << server_log();
    EXPECT_NE(accepted.find("Reply-Message = \"accepted\""), std::string::npos) << accepted;
    std::string replayed = through_front(pap("alice", code));
    EXPECT_NE(replayed.find("Received Access-Reject"), std::string::npos) << replayed;
    EXPECT_NE(replayed.find("Reply-Message = \"replayed\""), std::string::npos) << replayed;
    // The front signed what it proxied: our log names the front as the client it is.
    EXPECT_NE(server_log().find(R"({"client":"vpn","drift":)"), std::string::npos) << server_log();
}

// FreeRADIUS in front, proxying over RADIUS/TLS with its client certificate, as sites link a
// front to a home server across networks: accepted with the passcode, refused as replayed the
// second time; a front whose certificate comes from another CA gets nothing from us.
TEST_F(RadiusTest, FreeRadiusFrontProxiesOverTlsAndAFrontOfAnotherCaIsRefused) {
    ASSERT_EQ(access("/usr/sbin/freeradius", X_OK), 0)
        << "freeradius is missing: apt-get install freeradius (scripts/deps.sh test)";
    ASSERT_TRUE(
        make_certificate(dir.file("server.pem"), dir.file("server.key"), "127.0.0.1", -60, 86400));
    ASSERT_TRUE(make_ca(dir.file("ca.pem"), dir.file("ca.key"), "RADIUS fronts' CA"));
    ASSERT_TRUE(make_client_certificate(dir.file("front.pem"), dir.file("front.key"), "front-1",
                                        dir.file("ca.pem"), dir.file("ca.key")));
    ASSERT_TRUE(make_ca(dir.file("other-ca.pem"), dir.file("other-ca.key"), "Someone's CA"));
    ASSERT_TRUE(make_client_certificate(dir.file("other.pem"), dir.file("other.key"), "front-1",
                                        dir.file("other-ca.pem"), dir.file("other-ca.key")));
    // A second server on the same database, with RADIUS over TLS alone.
    ServerProcess radsec({"--db", db, "--group", "modp512", "--allow-weak-group", "--tls-cert",
                          dir.file("server.pem"), "--tls-key", dir.file("server.key"),
                          "--radsec-port", "0", "--radsec-ca", dir.file("ca.pem")},
                         dir.file("radsec-server.log"));
    ASSERT_NE(radsec.radsec_port(), 0) << read_file(dir.file("radsec-server.log"));
    const std::string front_secret = "secret-between-the-gear-and-front";
    write_secret(dir.file("front-secret"), front_secret + "\n");
    const FrontTls ours{dir.file("front.pem"), dir.file("front.key"), dir.file("server.pem")};
    const FrontTls theirs{dir.file("other.pem"), dir.file("other.key"), dir.file("server.pem")};
    FreeRadiusFront front(dir, {radsec.radsec_port()}, "", front_secret, &ours, "front-ours");
    FreeRadiusFront stranger(dir, {radsec.radsec_port()}, "", front_secret, &theirs,
                             "front-theirs");
    ASSERT_TRUE(front.ready()) << front.log();
    ASSERT_TRUE(stranger.ready()) << stranger.log();
    auto through = [&](const FreeRadiusFront& via, const std::string& attributes) {
        write_secret(dir.file("request"), attributes + "\n");
        std::string command = "radclient -x -r 1 -t 8 -S '" + dir.file("front-secret") +
                              "' 127.0.0.1:" + std::to_string(via.port()) + " auth <'" +
                              dir.file("request") + "' >'" + dir.file("front.out") + "' 2>&1";
        std::system(command.c_str());
        return read_file(dir.file("front.out"));
    };
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    std::string log_before = read_file(dir.file("radsec-server.log"));
    // The stranger's front cannot reach us: it answers the gear itself, with no word of ours.
    std::string refused = through(stranger, pap("alice", code));
    EXPECT_EQ(refused.find("Reply-Message"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Received Access-Accept"), std::string::npos) << refused;
    std::string log = read_file(dir.file("radsec-server.log"));
    EXPECT_NE(log.find("refused in the TLS handshake"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"event\":\"verify\""), std::string::npos) << log;

    std::string accepted = through(front, pap("alice", code));
    EXPECT_NE(accepted.find("Received Access-Accept"), std::string::npos)
        << accepted << front.log() << read_file(dir.file("radsec-server.log"));
    EXPECT_NE(accepted.find("Reply-Message = \"accepted\""), std::string::npos) << accepted;
    std::string replayed = through(front, pap("alice", code));
    EXPECT_NE(replayed.find("Received Access-Reject"), std::string::npos) << replayed;
    EXPECT_NE(replayed.find("Reply-Message = \"replayed\""), std::string::npos) << replayed;
    // The front is named by its certificate's CN.
    log = read_file(dir.file("radsec-server.log"));
    EXPECT_NE(log.find(R"({"client":"front-1",)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("outcome":"ok","peer":"127.0.0.1")"), std::string::npos) << log;
    EXPECT_EQ(log.find(code), std::string::npos) << "a passcode in the log";
}

// Two servers on one PostgreSQL database behind a FreeRADIUS fail-over pool: the first is
// killed with SIGKILL in the middle of a run of logins, and the logins carry on through the
// second; the same passcode asked of both is accepted once.
TEST_F(RadiusTest, FailOverPoolCarriesOnWhenOneOfTwoServersIsKilled) {
    ASSERT_EQ(access("/usr/sbin/freeradius", X_OK), 0)
        << "freeradius is missing: apt-get install freeradius (scripts/deps.sh test)";
    std::string why;
    std::string pg_db;
    if (!use_postgresql(dir, pg_db, why)) {
        GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    }
    PostgresCredentialsReset reset;
    ASSERT_EQ(run_otpd({"enroll", "--db", pg_db, "bob", "CODE654321"}).exit_code, 0);
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (const char* name : {"a", "b"}) {
        servers.push_back(std::make_unique<ServerProcess>(
            // No lock: every login of the run is a wrong passcode.
            std::vector<std::string>{"--db", pg_db, "--group", "modp512", "--allow-weak-group",
                                     "--max-failures", "1000", "--radius-port", "0",
                                     "--radius-clients", dir.file("clients")},
            dir.file(std::string("server-") + name + ".log")));
        ASSERT_NE(servers.back()->radius_port(), 0);
    }
    // bob's token: a second one, registered with the first server.
    TempDir bob_dir;
    RealToken bob(bob_dir, servers[0]->port());
    ASSERT_EQ(bob.run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY), 0) << bob.err();
    ASSERT_EQ(bob.run("register --id bob --auth-code -", "CODE654321\n"), 0) << bob.err();
    ASSERT_EQ(bob.run("set-pin --stdin", kTokenSecrets), 0) << bob.err();
    ASSERT_EQ(bob.run("passcode --json --stdin", kTokenSecrets), 0) << bob.err();
    const std::string code = nlohmann::json::parse(bob.out())["passcode"].get<std::string>();

    // The same passcode to each server directly: one database, so one Accept.
    int accepts = 0;
    for (const auto& instance : servers) {
        write_secret(dir.file("request"), pap("bob", code) + "\n");
        std::system(("radclient -x -r 1 -t 2 -S '" + dir.file("secret") +
                     "' 127.0.0.1:" + std::to_string(instance->radius_port()) + " auth <'" +
                     dir.file("request") + "' >'" + dir.file("direct.out") + "' 2>&1")
                        .c_str());
        accepts +=
            read_file(dir.file("direct.out")).find("Received Access-Accept") != std::string::npos
                ? 1
                : 0;
    }
    EXPECT_EQ(accepts, 1);

    const std::string front_secret = "secret-between-the-gear-and-front";
    FreeRadiusFront front(dir, {servers[0]->radius_port(), servers[1]->radius_port()}, kSecret,
                          front_secret);
    ASSERT_TRUE(front.ready()) << front.log();
    write_secret(dir.file("front-secret"), front_secret + "\n");
    // A login answered by a server says so in its Reply-Message; one the front answers for a
    // dead server does not.
    auto login = [&] {
        write_secret(dir.file("request"), pap("bob", "000000") + "\n");
        std::system(("radclient -x -r 1 -t 6 -S '" + dir.file("front-secret") +
                     "' 127.0.0.1:" + std::to_string(front.port()) + " auth <'" +
                     dir.file("request") + "' >'" + dir.file("front.out") + "' 2>&1")
                        .c_str());
        return read_file(dir.file("front.out")).find("Reply-Message = \"wrong\"") !=
               std::string::npos;
    };
    constexpr int kLogins = 16;
    int failed = 0;
    int failed_after_recovery = 0;
    std::chrono::steady_clock::time_point killed{}, recovered{};
    for (int i = 0; i < kLogins; ++i) {
        if (i == kLogins / 2) {
            kill(servers[0]->pid(), SIGKILL);
            killed = std::chrono::steady_clock::now();
        }
        bool answered = login();
        failed += answered ? 0 : 1;
        if (i >= kLogins / 2) {
            if (answered && recovered == std::chrono::steady_clock::time_point{}) {
                recovered = std::chrono::steady_clock::now();
            }
            // Once the second server answers, it answers every login after.
            failed_after_recovery +=
                !answered && recovered != std::chrono::steady_clock::time_point{} ? 1 : 0;
        }
    }
    double gap = std::chrono::duration<double>(recovered - killed).count();
    std::printf("[ measured ] fail-over: %d of %d logins failed, answered again %.2f s after "
                "SIGKILL\n",
                failed, kLogins, gap);
    // The logins in flight around the kill wait out the front's response window (3 s each)
    // until it marks the server dead.
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 3) << front.log();
    EXPECT_EQ(failed_after_recovery, 0);
    EXPECT_NE(recovered, std::chrono::steady_clock::time_point{});
    EXPECT_LT(gap, 15.0);
    EXPECT_NE(read_file(dir.file("server-b.log")).find(R"("outcome":"wrong")"), std::string::npos);
}

// A PAM service file of the test's own, removed when the test ends however it ends.
class PamService {
  public:
    PamService(const std::string& name, const std::string& text) : path_("/etc/pam.d/" + name) {
        std::ofstream(path_) << text;
    }
    ~PamService() { unlink(path_.c_str()); }
    PamService(const PamService&) = delete;
    PamService& operator=(const PamService&) = delete;

  private:
    std::string path_;
};

// pam_radius_auth (libpam-radius-auth 2.0, which sends no Message-Authenticator) driven by
// pamtester: a login path made only of parts nobody here wrote, through the clients file's
// opt-out for old gear.
TEST_F(RadiusTest, PamRadiusAuthLogsInOnceWithThePasscode) {
    const char* module = "/lib/x86_64-linux-gnu/security/pam_radius_auth.so";
    ASSERT_EQ(access(module, R_OK), 0)
        << "pam_radius_auth is missing: apt-get install libpam-radius-auth (scripts/deps.sh test)";
    ASSERT_EQ(access("/usr/bin/pamtester", X_OK), 0)
        << "pamtester is missing: apt-get install pamtester (scripts/deps.sh test)";
    if (access("/etc/pam.d", W_OK) != 0) {
        GTEST_SKIP() << "needs root to write a PAM service into /etc/pam.d";
    }
    // A second server on the same database, whose one client is the old PAM module.
    write_secret(dir.file("pam-clients"),
                 "127.0.0.1 " + kSecret + " name=pam require_message_authenticator=no\n");
    ServerProcess pam_server({"--db", db, "--group", "modp512", "--allow-weak-group",
                              "--radius-port", "0", "--radius-clients", dir.file("pam-clients")},
                             dir.file("pam-server.log"));
    ASSERT_NE(pam_server.radius_port(), 0) << read_file(dir.file("pam-server.log"));
    write_secret(dir.file("pam_radius.conf"),
                 "127.0.0.1:" + std::to_string(pam_server.radius_port()) + " " + kSecret + " 3\n");
    const std::string service = "kestro-radius-test-" + std::to_string(getpid());
    PamService pam(service, std::string("auth required ") + module + " conf=" +
                                dir.file("pam_radius.conf") + "\naccount required pam_permit.so\n");
    std::string code = passcode();
    ASSERT_FALSE(code.empty());
    auto login = [&] {
        write_secret(dir.file("pam-input"), code + "\n");
        std::string command = "pamtester " + service + " alice authenticate <'" +
                              dir.file("pam-input") + "' >'" + dir.file("pam.out") + "' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(login(), 0) << read_file(dir.file("pam.out"))
                          << read_file(dir.file("pam-server.log"));
    EXPECT_NE(login(), 0) << "the same passcode twice";
    std::string log = read_file(dir.file("pam-server.log"));
    EXPECT_NE(log.find(R"("nas":")" + service + R"(","outcome":"ok")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("nas":")" + service + R"(","outcome":"replayed")"), std::string::npos)
        << log;
}

} // namespace
} // namespace otpd_test

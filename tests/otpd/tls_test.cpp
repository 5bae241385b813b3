// The HTTP API over TLS on a real server: curl trusting the certificate, a plain-HTTP client
// told where it went wrong, certificates and keys that cannot serve refused at start, and
// SIGHUP swapping the certificate while a kept-alive connection stays up. The certificates are
// made here, with OpenSSL, for each test.
#include "otpd_fixture.h"
#include "raw_http.h"
#include "test_certificate.h"
#include "token_client.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <tuple>

namespace otpd_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Written to the server's token file in SetUp and sent as the bearer token by the verify case, so
// both sides share this one constant.
constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";

// A TLS client on one kept-alive connection, trusting `ca` for 127.0.0.1.
class TlsClient {
  public:
    TlsClient(int port, const std::string& ca) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
        // With SSL_VERIFY_PEER a certificate that `ca` does not vouch for fails the handshake, so
        // connected() also tells whether the server was trusted.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        fd_ = connect_loopback(port);
        ssl_ = SSL_new(ctx_);
        // Checks the address against the certificate's IP entries. Without it a trusted
        // certificate for some other host would pass as well.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
        // A failed handshake leaves entries in this thread's OpenSSL error queue; they are dropped
        // so that they are not taken for errors of a later call.
        ERR_clear_error();
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open
        // and it is closed here.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The destructor frees the raw handles, so a copy would free them a second time.
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return connected_; }

    // The subject CN of the server's certificate.
    std::string peer_name() const {
        // The certificate comes from this connection's own handshake, so a connection made before
        // a reload goes on naming the old one. The call returns a reference that has to be freed;
        // with no certificate the name stays empty.
        X509* cert = SSL_get1_peer_certificate(ssl_);
        char name[128] = {};
        if (cert != nullptr) {
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                                      sizeof name);
            X509_free(cert);
        }
        return name;
    }

    // GET /healthz on this connection: the status, or 0 when it has gone.
    int healthz() {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (!connected_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
            return 0;
        }
        std::string in;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Reads until the headers and the whole body are in. The body has to be consumed too, or
        // its remainder would be taken for the start of the next reply on this connection. With
        // the blank line found at 100 and a Content-Length of 15, the reply is complete at 100 + 4
        // + 15 = 119 bytes.
        while (std::chrono::steady_clock::now() < deadline) {
            auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = in.find("Content-Length: ");
                // "Content-Length: " is 16 characters long, so the number starts at + 16. Without
                // the header the body counts as empty.
                std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
                if (in.size() >= end + 4 + length) {
                    // The status follows "HTTP/1.1 ", which is 9 characters, and atoi stops at the
                    // space after it.
                    return std::atoi(in.c_str() + 9);
                }
            }
            char buffer[4096];
            int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                return 0;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        return 0;
    }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

// Gives each test an enrolled user, a token file and a valid certificate named "first", but starts
// no server: a test calls start(), or builds its own command line from args(). Port 0 lets the
// system pick free ports, so the tests ask the server object for the HTTP port.
class TlsTest : public OtpdTest {
  protected:
    void SetUp() override {
        std::ofstream(token_file) << kToken << "\n";
        chmod(token_file.c_str(), 0600);
        enroll("alice", "CODE123456");
        // The validity begins a minute in the past, so the certificate is already valid when the
        // server loads it.
        ASSERT_TRUE(make_certificate(cert, key, "first", -60, 3600));
    }

    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
        // The order matters to the callers: start() skips the first three entries (serve, --db and
        // its path), and the refusal test cuts off the last four (the certificate and key
        // options). Options in `extra` go after those, so that cut works only when `extra` is
        // empty.
        std::vector<std::string> all = {"serve",
                                        "--db",
                                        db,
                                        "--port",
                                        "0",
                                        "--group",
                                        "modp512",
                                        "--allow-weak-group",
                                        "--http-port",
                                        "0",
                                        "--api-token-file",
                                        token_file,
                                        "--tls-cert",
                                        cert,
                                        "--tls-key",
                                        key};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    void start() {
        auto all = args();
        server = serve(std::vector<std::string>(all.begin() + 3, all.end()));
        ASSERT_TRUE(server->started()) << server_log();
        ASSERT_NE(server->http_port(), 0) << server_log();
    }

    // curl's status code and body; -1 when curl itself fails (no TLS, no trust).
    std::pair<int, std::string> curl(const std::string& options) {
        std::string out = dir.file("curl.out");
        // The body goes to one file and the status, printed by -w, to another by way of stdout.
        // `options` is pasted into a shell command as it stands, so callers quote their paths.
        // curl runs without -f, so an HTTP error such as 400 still exits 0 and its status gets
        // through. A body returned along with -1 means nothing.
        std::string command = "curl -s -o '" + out + "' -w '%{http_code}' " + options + " >'" +
                              dir.file("curl.code") + "'";
        int rc = std::system(command.c_str());
        return {rc == 0 ? std::stoi(read_file(dir.file("curl.code"))) : -1, read_file(out)};
    }

    bool log_says(const std::string& text) const {
        // The server acts on a signal in its own time, so the log is polled for up to 100 x 50 ms
        // = 5 s. The whole log is searched, so a line from an earlier event matches at once; a
        // test that waits for the same text twice would not be waiting the second time.
        for (int i = 0; i < 100; ++i) {
            if (server_log().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }

    // These initialisers use `dir` from the base class, which is constructed before them.
    std::string token_file = dir.file("api.token");
    std::string cert = dir.file("api.crt");
    std::string key = dir.file("api.key");
    std::unique_ptr<ServerProcess> server;
};

TEST_F(TlsTest, CurlTrustingTheCertificateIsServedAndPlainHttpIsToldToUseHttps) {
    start();
    EXPECT_NE(server->listening_line().find("listening on"), std::string::npos);
    const std::string port = std::to_string(server->http_port());
    const std::string https = "https://127.0.0.1:" + port;
    std::string headers = dir.file("curl.headers");
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // curl reads it. curl takes the header from the file through -H @, which keeps the token
        // off its command line.
        std::ofstream(headers) << "Authorization: Bearer " << kToken << "\n";
        chmod(headers.c_str(), 0600);
    }
    struct Case {
        const char* what;
        std::string options;
        int status; // -1: curl fails
        const char* field;
    } cases[] = {
        {"healthz", "--cacert '" + cert + "' " + https + "/healthz", 200, "status"},
        {"a verify",
         "--cacert '" + cert + "' -H @'" + headers +
             "' -d '{\"user\":\"alice\",\"passcode\":\"123456\"}' " + https + "/v1/verify",
         200, "reason"},
        {"by name",
         "--cacert '" + cert + "' --resolve localhost:" + port + ":127.0.0.1 " +
             "https://localhost:" + port + "/healthz",
         200, "status"},
        {"without trusting the certificate", https + "/healthz", -1, nullptr},
        {"TLS 1.1 at most", "--cacert '" + cert + "' --tlsv1.0 --tls-max 1.1 " + https + "/healthz",
         -1, nullptr},
        {"plain HTTP to the TLS port", "http://127.0.0.1:" + port + "/healthz", 400, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, body] = curl(c.options);
        EXPECT_EQ(status, c.status) << body;
        if (c.field != nullptr) {
            // Parsing without exceptions turns a body that is not JSON into a discarded value,
            // which contains nothing, so the check fails with the body shown instead of throwing.
            EXPECT_TRUE(json::parse(body, nullptr, false).contains(c.field)) << body;
        }
        if (c.status == 400) {
            EXPECT_NE(body.find("https://"), std::string::npos) << body;
        }
    }
    // The server is none the worse.
    EXPECT_EQ(curl("--cacert '" + cert + "' " + https + "/healthz").first, 200);
}

// The handshake is part of the first request: a peer that connects and says nothing, or
// begins a ClientHello and stops, is closed at the request deadline (here 1 s).
TEST_F(TlsTest, AHandshakeNotFinishedIsCutAtTheDeadline) {
    auto all = args({"--timeout", "1"});
    server = serve(std::vector<std::string>(all.begin() + 3, all.end()));
    ASSERT_TRUE(server->started()) << server_log();
    // The length 6 is spelled out because the literal holds a zero byte: built without it, the
    // string would end after three bytes.
    for (const std::string& sent : {std::string(), std::string("\x16\x03\x01\x00\xff\x01", 6)}) {
        SCOPED_TRACE(sent.empty() ? "silent" : "half a ClientHello");
        RawHttp raw(server->http_port());
        ASSERT_TRUE(raw.connected());
        if (!sent.empty()) {
            ASSERT_TRUE(raw.send(sent));
        }
        // Three seconds leave room for a slow machine around the 1 s deadline.
        EXPECT_TRUE(raw.closed_by_server(milliseconds(3000)));
    }
    // The two cut connections must not keep the server from completing a proper handshake
    // afterwards.
    TlsClient client(server->http_port(), cert);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.healthz(), 200);
}

TEST_F(TlsTest, WhatCannotServeIsRefusedAtStart) {
    const std::string other_cert = dir.file("other.crt");
    const std::string other_key = dir.file("other.key");
    const std::string old_cert = dir.file("old.crt");
    const std::string old_key = dir.file("old.key");
    const std::string soon_cert = dir.file("soon.crt");
    const std::string soon_key = dir.file("soon.key");
    const std::string open_key = dir.file("open.key");
    ASSERT_TRUE(make_certificate(other_cert, other_key, "other", -60, 3600));
    ASSERT_TRUE(make_certificate(old_cert, old_key, "old", -7200, -3600));
    ASSERT_TRUE(make_certificate(soon_cert, soon_key, "soon", 3600, 7200));
    const std::string cert_as_key = dir.file("cert-as.key");
    // Each copy is wrong in one way only, so the refusal can have just one cause: open_key is the
    // matching key with mode 0644, and cert_as_key has mode 0600 but holds a certificate. The
    // stream is a temporary, closed before chmod runs.
    for (auto [from, to, mode] : {std::tuple{key, open_key, 0644}, {cert, cert_as_key, 0600}}) {
        std::ifstream in(from);
        std::ofstream(to) << in.rdbuf();
        chmod(to.c_str(), static_cast<mode_t>(mode));
    }
    struct Case {
        const char* what;
        std::vector<std::string> extra; // replacing --tls-cert and --tls-key when given
        int exit_code;
        const char* says;
    } cases[] = {
        {"an expired certificate", {"--tls-cert", old_cert, "--tls-key", old_key}, 1, "expired"},
        {"a certificate not yet valid",
         {"--tls-cert", soon_cert, "--tls-key", soon_key},
         1,
         "not valid before"},
        {"the key of another certificate",
         {"--tls-cert", cert, "--tls-key", other_key},
         1,
         "is not the key of the certificate"},
        {"a key others can read", {"--tls-cert", cert, "--tls-key", open_key}, 1, "chmod 600"},
        {"no certificate file",
         {"--tls-cert", dir.file("none.crt"), "--tls-key", key},
         1,
         "cannot read the TLS certificate"},
        {"a key file that holds a certificate",
         {"--tls-cert", cert, "--tls-key", cert_as_key},
         1,
         "cannot read the TLS key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto all = args();
        // The last four are --tls-cert CERT --tls-key KEY.
        all.resize(all.size() - 4);
        all.insert(all.end(), c.extra.begin(), c.extra.end());
        CommandResult r = run_otpd(all);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // The message is checked along with the exit code, because these refusals all exit with 1
        // and the code alone would not show which check stopped the server.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The refusal has to come before the HTTP port is announced.
        EXPECT_EQ(r.out.find("http listening"), std::string::npos) << r.out;
    }
    // Plain HTTP beyond loopback, or half of TLS, is a usage error.
    struct Usage {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    } usage[] = {
        {"plain HTTP on every address",
         {"serve", "--db", db, "--http-port", "0", "--api-token-file", token_file, "--http-listen",
          "0.0.0.0"},
         "--tls-cert"},
        {"plain HTTP on every IPv6 address",
         {"serve", "--db", db, "--http-port", "0", "--api-token-file", token_file, "--http-listen",
          "::"},
         "--allow-plain-http"},
        {"a certificate without its key",
         {"serve", "--db", db, "--http-port", "0", "--api-token-file", token_file, "--tls-cert",
          cert},
         "--tls-cert and --tls-key go together"},
    };
    for (const auto& u : usage) {
        SCOPED_TRACE(u.what);
        CommandResult r = run_otpd(u.args);
        // A usage error exits with 2, apart from the 1 given for files that cannot serve.
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    }
}

TEST_F(TlsTest, SighupSwapsTheCertificateWhileAKeptAliveConnectionStaysUp) {
    start();
    // The certificate is copied because its own path is overwritten further down; the copy stays
    // the trust anchor for connections made to the first one.
    const std::string ca = dir.file("first.crt");
    {
        std::ifstream in(cert);
        std::ofstream(ca) << in.rdbuf();
    }
    TlsClient kept(server->http_port(), ca);
    ASSERT_TRUE(kept.connected());
    EXPECT_EQ(kept.peer_name(), "first");
    EXPECT_EQ(kept.healthz(), 200);

    // Goes to the paths the server was started with. The signal follows once both files are in
    // place, so the server reads a matching pair.
    ASSERT_TRUE(make_certificate(cert, key, "second", -60, 3600));
    ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
    // Waiting for the log line matters: a connection opened before the reload finished could still
    // be shown the first certificate.
    ASSERT_TRUE(log_says("TLS certificate reloaded")) << server_log();
    EXPECT_EQ(kept.healthz(), 200) << "the kept-alive connection was dropped";
    const std::string second = dir.file("second.crt");
    {
        std::ifstream in(cert);
        std::ofstream(second) << in.rdbuf();
    }
    // Trusts the second certificate alone, so a completed handshake already proves the swap.
    TlsClient fresh(server->http_port(), second);
    ASSERT_TRUE(fresh.connected());
    EXPECT_EQ(fresh.peer_name(), "second");
    EXPECT_EQ(fresh.healthz(), 200);

    // A certificate that cannot serve is not taken: the one in use stays.
    ASSERT_TRUE(make_certificate(cert, key, "expired", -7200, -3600));
    ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
    ASSERT_TRUE(log_says("keeping the one in use")) << server_log();
    // The trust anchor is the saved copy, since the certificate path now holds the expired one.
    TlsClient after(server->http_port(), second);
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.peer_name(), "second");
    // By now the first connection has outlived a reload that was taken and one that was refused.
    EXPECT_EQ(kept.healthz(), 200);
    EXPECT_EQ(server->stop(SIGTERM), 0);
}

} // namespace
} // namespace otpd_test

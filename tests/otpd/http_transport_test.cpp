// The HTTP API's connections on a real server, from bare sockets: pipelining, keep-alive,
// deadlines, the connection bound, refused heads, and the token checked before the body.
#include "otpd_fixture.h"
#include "raw_http.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace otpd_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";
// Long enough for a loaded machine, far below what a stalled server would take.
constexpr milliseconds kAnswerBound{4000};

class HttpTransportTest : public OtpdTest {
  protected:
    void SetUp() override {
        write_secret(token_file, std::string(kToken) + "\n");
        enroll("alice", "CODE123456");
    }

    void start(const std::vector<std::string>& extra = {}) {
        server = serve_api(token_file, extra);
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->http_port(), 0) << server_log();
    }

    std::unique_ptr<RawHttp> connect() const {
        auto raw = std::make_unique<RawHttp>(server->http_port());
        EXPECT_TRUE(raw->connected());
        return raw;
    }

    static std::string verify(const std::string& user, const std::string& extra = "") {
        return http_request("POST", "/v1/verify", kToken,
                            json{{"user", user}, {"passcode", "123456"}}.dump(), extra);
    }

    std::string token_file = dir.file("api.token");
    std::unique_ptr<ServerProcess> server;
};

// Requests sent back to back in one write are all answered, in the order sent, whether the
// answer comes from the verifier's threads or at once from the head; a request asking to
// close is the last one answered.
TEST_F(HttpTransportTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    struct Step {
        std::string request;
        int status;
        const char* field; // a field the answer's JSON must have
    };
    const std::vector<Step> steps = {
        {verify("alice"), 200, "reason"},
        {http_request("GET", "/healthz"), 200, "status"},
        {verify("nobody"), 200, "reason"},
        {http_request("POST", "/v1/verify", "wrong-token-of-some-length", "{}"), 401, "error"},
        {http_request("POST", "/v1/verify", kToken, "not json"), 400, "error"},
        {verify("alice"), 200, "reason"},
        {http_request("GET", "/nowhere", kToken), 404, "error"},
        {http_request("POST", "/v1/unlock", kToken, R"({"user":"alice"})"), 200, "unlocked"},
        {http_request("GET", "/metrics", kToken), 200, nullptr},
        {verify("alice", "Connection: close\r\n"), 200, "reason"},
        {http_request("GET", "/healthz"), 0, nullptr}, // after the close: never answered
    };
    std::string all;
    for (const auto& s : steps) {
        all += s.request;
    }
    auto raw = connect();
    ASSERT_TRUE(raw->send(all));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        auto answer = raw->read(kAnswerBound);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, steps[i].status) << answer->body;
        if (steps[i].field != nullptr) {
            EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains(steps[i].field))
                << answer->body;
        } else {
            EXPECT_NE(answer->body.find("kestro_otpd_verifies_total"), std::string::npos);
        }
        EXPECT_EQ(answer->closes(), i + 2 == steps.size());
    }
    EXPECT_TRUE(raw->closed_by_server(kAnswerBound));
}

// Keep-alive by version and Connection header: the connection stays for a second request or
// is closed after the first answer.
TEST_F(HttpTransportTest, KeepAliveFollowsTheVersionAndConnectionHeader) {
    start();
    struct Case {
        const char* what;
        std::string request;
        bool kept;
    } cases[] = {
        {"HTTP/1.1", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HTTP/1.1 with close", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         false},
        {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 with keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = connect();
        ASSERT_TRUE(raw->send(c.request));
        auto first = raw->read(kAnswerBound);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        if (!c.kept) {
            EXPECT_TRUE(first->closes());
            EXPECT_TRUE(raw->closed_by_server(kAnswerBound));
            continue;
        }
        ASSERT_TRUE(raw->send(c.request));
        auto second = raw->read(kAnswerBound);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200);
    }
}

// Twenty kept-alive connections sitting idle and five sending a head a byte at a time do not
// keep a sixth client from its answers.
TEST_F(HttpTransportTest, IdleAndSlowClientsDoNotStallAnother) {
    start();
    std::vector<std::unique_ptr<RawHttp>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(connect());
        ASSERT_TRUE(idle.back()->send(verify("alice")));
        ASSERT_TRUE(idle.back()->read(kAnswerBound));
    }
    std::vector<std::unique_ptr<RawHttp>> slow;
    for (int i = 0; i < 5; ++i) {
        slow.push_back(connect());
        ASSERT_TRUE(slow.back()->send("POST /v1/verify HTTP/1.1\r\nHo"));
    }
    auto client = connect();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto& s : slow) {
            ASSERT_TRUE(s->send("s"));
        }
        ASSERT_TRUE(client->send(verify("alice")));
        auto answer = client->read(kAnswerBound);
        ASSERT_TRUE(answer) << "not answered beside idle and slow connections";
        EXPECT_EQ(answer->status, 200);
    }
    for (auto& i : idle) {
        ASSERT_TRUE(i->send(http_request("GET", "/healthz")));
        auto answer = i->read(kAnswerBound);
        ASSERT_TRUE(answer) << "an idle kept-alive connection was dropped early";
        EXPECT_EQ(answer->status, 200);
    }
}

// With a one-second deadline, a request still arriving after it is cut, whether its head or
// its body is late; bytes keep coming all the while.
TEST_F(HttpTransportTest, ATricklingRequestIsCutAtTheDeadline) {
    start({"--timeout", "1"});
    const std::string body = json{{"user", "alice"}, {"passcode", "123456"}}.dump();
    const std::string whole = http_request("POST", "/v1/verify", kToken, body);
    struct Case {
        const char* what;
        std::size_t sent_at_once; // then a byte every 100 ms
    } cases[] = {
        {"the head trickles", 10},
        {"the body trickles", whole.size() - body.size() + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = connect();
        ASSERT_TRUE(raw->send(whole.substr(0, c.sent_at_once)));
        bool cut = false;
        // 40 bytes at 100 ms would take 4 s; the deadline ends it after about one.
        for (std::size_t i = c.sent_at_once;
             i < std::min(whole.size(), c.sent_at_once + 40) && !cut; ++i) {
            if (!raw->send(whole.substr(i, 1))) {
                cut = true;
                break;
            }
            cut = raw->closed_by_server(milliseconds(100));
        }
        EXPECT_TRUE(cut) << "the trickler kept its connection";
        EXPECT_FALSE(raw->read(milliseconds(10))) << "a cut request was answered";
    }
    // A prompt request still gets its answer.
    auto prompt = connect();
    ASSERT_TRUE(prompt->send(whole));
    auto answer = prompt->read(kAnswerBound);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// Heads the server will not take are answered with a JSON error and the connection closed;
// a body too large is refused without being sent at all.
TEST_F(HttpTransportTest, RefusedHeadsAreAnsweredAndClosed) {
    start();
    std::string many_headers = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 100; ++i) {
        many_headers += "X-" + std::to_string(i) + ": y\r\n";
    }
    many_headers += "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        {"a bad request line", "HELLO THERE\r\n\r\n", 400},
        {"a header line of 9000 bytes",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'y') + "\r\n\r\n", 431},
        {"a hundred headers", many_headers, 431},
        {"a body of 5000 bytes, not sent",
         "POST /v1/verify HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
             "\r\nContent-Length: 5000\r\n\r\n",
         413},
        {"a chunked body over the bound",
         "POST /v1/verify HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n",
         413},
        {"HTTP/2.0", "GET /healthz HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"a target of 9000 bytes",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"a coding other than chunked",
         "POST /v1/verify HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
             "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         501},
        {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = connect();
        ASSERT_TRUE(raw->send(c.bytes + http_request("GET", "/healthz")));
        auto answer = raw->read(kAnswerBound);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains("error")) << answer->body;
        EXPECT_TRUE(answer->closes());
        EXPECT_TRUE(raw->closed_by_server(kAnswerBound));
    }
    // The server is none the worse.
    auto raw = connect();
    ASSERT_TRUE(raw->send(http_request("GET", "/healthz")));
    auto answer = raw->read(kAnswerBound);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// Requests framed in each way RFC 9112 lets a client frame them are served, each on a fresh
// connection and then a plain request after it on the same one, so that the framing of the
// answer is seen whole too: chunked bodies (with extensions and a trailer), absolute-form
// targets, HEAD (the GET's head without its body), the auth scheme in any case, and
// 100-continue.
TEST_F(HttpTransportTest, RequestsFramedAsRfc9112AllowsAreServed) {
    start();
    const std::string body = json{{"user", "alice"}, {"passcode", "123456"}}.dump();
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string chunked =
        "POST /v1/verify HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n";
    auto hex = [](std::size_t n) {
        char text[16];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    const std::string half1 = body.substr(0, 10);
    const std::string half2 = body.substr(10);
    const std::string port = std::to_string(server->http_port());
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* field; // in the answer's JSON, or none for an answer without a body
        bool head_only = false;
    } cases[] = {
        {"a chunked body in two chunks",
         chunked + hex(half1.size()) + "\r\n" + half1 + "\r\n" + hex(half2.size()) + "\r\n" +
             half2 + "\r\n0\r\n\r\n",
         200, "reason"},
        {"a chunked body with an extension and a trailer",
         chunked + hex(body.size()) + ";note=1\r\n" + body + "\r\n0\r\nX-Trailer: t\r\n\r\n", 200,
         "reason"},
        {"an absolute-form target",
         "POST http://127.0.0.1:" + port + "/v1/verify HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\n" + auth + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         200, "reason"},
        {"an absolute-form GET",
         "GET http://127.0.0.1:" + port + "/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "status"},
        {"HEAD /healthz", "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr, true},
        {"HEAD /metrics", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 200, nullptr,
         true},
        {"HEAD without the token", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 401, nullptr, true},
        {"a lowercase bearer scheme (RFC 9110 11.1)",
         "POST /v1/verify HTTP/1.1\r\nHost: x\r\nAuthorization: bearer " + std::string(kToken) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         200, "reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = connect();
        ASSERT_TRUE(raw->send(c.request));
        auto answer = raw->read(kAnswerBound, c.head_only);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.head_only) {
            EXPECT_GT(answer->content_length, 0u) << "HEAD must keep the GET's length";
        } else {
            EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains(c.field))
                << answer->body;
        }
        EXPECT_FALSE(answer->closes());
        ASSERT_TRUE(raw->send(http_request("GET", "/healthz")));
        auto next = raw->read(kAnswerBound);
        ASSERT_TRUE(next) << "the connection did not go on";
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(json::parse(next->body, nullptr, false)["status"], "ok") << next->body;
    }

    // 100-continue for a chunked body too: the client is told to go on before it sends any.
    auto raw = connect();
    const std::string waiting = "POST /v1/verify HTTP/1.1\r\nHost: x\r\n" + auth +
                                "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(raw->send(waiting));
    auto go_on = raw->read(kAnswerBound);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(raw->send(hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"));
    auto verified = raw->read(kAnswerBound);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200);
    EXPECT_EQ(json::parse(verified->body, nullptr, false)["reason"], "not-registered");
}

// A wrong token is answered as soon as the head is in: the body has not been sent yet. The body
// then sent is skipped and the connection serves the next request. The right token waits for
// its body, and a client that asks is told to send it.
TEST_F(HttpTransportTest, TheTokenIsCheckedBeforeTheBodyIsRead) {
    start();
    const std::string body = json{{"user", "alice"}, {"passcode", "123456"}}.dump();
    const std::string wrong =
        http_request("POST", "/v1/verify", "wrong-token-of-some-length", body);
    auto raw = connect();
    ASSERT_TRUE(raw->send(wrong.substr(0, wrong.size() - body.size())));
    auto refused = raw->read(kAnswerBound);
    ASSERT_TRUE(refused) << "no answer before the body";
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->closes());
    ASSERT_TRUE(raw->send(body + http_request("GET", "/healthz")));
    auto next = raw->read(kAnswerBound);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_TRUE(json::parse(next->body, nullptr, false).contains("status")) << next->body;

    const std::string right =
        http_request("POST", "/v1/verify", kToken, body, "Expect: 100-continue\r\n");
    ASSERT_TRUE(raw->send(right.substr(0, right.size() - body.size())));
    auto go_on = raw->read(kAnswerBound);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(raw->send(body));
    auto verified = raw->read(kAnswerBound);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->status, 200);
    EXPECT_EQ(json::parse(verified->body, nullptr, false)["reason"], "not-registered");
}

// A connection that has carried no authenticated request is held to the request deadline
// (here 1 s) whether it sent nothing or was answered without a token; one that has carried an
// authenticated request is kept for the idle limit (here 30 s).
TEST_F(HttpTransportTest, UnprovenConnectionsGetTheRequestDeadlineNotTheIdleLimit) {
    start({"--timeout", "1", "--http-idle-timeout", "30"});
    auto silent = connect();
    auto unauthenticated = connect();
    ASSERT_TRUE(unauthenticated->send(http_request("GET", "/healthz")));
    ASSERT_TRUE(unauthenticated->read(kAnswerBound));
    auto wrong = connect();
    ASSERT_TRUE(wrong->send(http_request("GET", "/metrics", "wrong-token-of-some-length")));
    auto refused = wrong->read(kAnswerBound);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto proven = connect();
    ASSERT_TRUE(proven->send(verify("alice")));
    ASSERT_TRUE(proven->read(kAnswerBound));
    for (auto* unproven : {silent.get(), unauthenticated.get(), wrong.get()}) {
        EXPECT_TRUE(unproven->closed_by_server(milliseconds(3000)))
            << "an unproven connection was kept past the request deadline";
    }
    ASSERT_TRUE(proven->send(http_request("GET", "/healthz")));
    auto answer = proven->read(kAnswerBound);
    ASSERT_TRUE(answer) << "the authenticated connection was closed with the unproven ones";
    EXPECT_EQ(answer->status, 200);
}

// The API on IPv6 loopback: its line names the address in brackets, curl reaches it, and the
// audit line names the peer the same way.
TEST_F(HttpTransportTest, TheApiAnswersOverIpv6Loopback) {
    start({"--http-listen", "::1"});
    EXPECT_EQ(server_log().find("cannot"), std::string::npos);
    const std::string base = "http://[::1]:" + std::to_string(server->http_port());
    std::string headers = dir.file("curl.headers");
    std::ofstream(headers) << "Authorization: Bearer " << kToken << "\n";
    chmod(headers.c_str(), 0600);
    const std::string out = dir.file("curl.out");
    const std::string command = "curl -s -g -o '" + out + "' -H @'" + headers +
                                "' -d '{\"user\":\"alice\",\"passcode\":\"123456\"}' " + base +
                                "/v1/verify";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(json::parse(read_file(out), nullptr, false)["reason"], "not-registered")
        << read_file(out);
    EXPECT_NE(server_log().find("\"peer\":\"[::1]:"), std::string::npos) << server_log();
}

// The API has its bound on connections too: one beyond it waits in the backlog and is served
// once another closes.
TEST_F(HttpTransportTest, ConnectionsBeyondTheBoundWaitForAFreeSlot) {
    start({"--max-connections", "3"});
    std::vector<std::unique_ptr<RawHttp>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back()->send(http_request("GET", "/healthz")));
        ASSERT_TRUE(held.back()->read(kAnswerBound));
    }
    auto waiting = connect(); // taken by the kernel's backlog, not by the server
    ASSERT_TRUE(waiting->send(http_request("GET", "/healthz")));
    EXPECT_FALSE(waiting->read(milliseconds(300))) << "a fourth connection was served";
    held.pop_back();
    auto answer = waiting->read(kAnswerBound);
    ASSERT_TRUE(answer) << "the waiting connection was not served once a slot was free";
    EXPECT_EQ(answer->status, 200);
}

// One address holds only so many API connections open: one beyond is closed at once rather than
// left waiting, and a closed one gives its place back.
TEST_F(HttpTransportTest, ConnectionsBeyondTheAddressBoundAreClosed) {
    start({"--max-connections-per-address", "2"});
    std::vector<std::unique_ptr<RawHttp>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back()->send(http_request("GET", "/healthz")));
        ASSERT_TRUE(held.back()->read(kAnswerBound));
    }
    auto over = connect();
    EXPECT_TRUE(over->closed_by_server(kAnswerBound)) << "a third connection was kept";
    held.pop_back();
    std::optional<RawAnswer> answer;
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
        auto again = connect();
        if (again->send(http_request("GET", "/healthz"))) {
            answer = again->read(kAnswerBound);
        }
        if (!answer) {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    ASSERT_TRUE(answer) << "the address got no place back once a connection closed";
    EXPECT_EQ(answer->status, 200);
}

} // namespace
} // namespace otpd_test

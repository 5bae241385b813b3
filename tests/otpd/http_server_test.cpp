// The HTTP server in this process with a handler of the test's own, for what the API over the
// store cannot show: answers given inline, before on_request returns, and answers given later
// from another thread, mixed on one connection; an answer that comes after its connection has
// gone; the idle timeout, shortened.
#include "cli/output.h"
#include "raw_http.h"
#include "service/serve_config.h"
#include "transport/http_server.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using otpd::HttpAnswer;
using otpd::HttpPeer;
using otpd::HttpServer;
using otpd::RequestHead;
using otpd::ServerStats;
using otpd_test::http_request;
using otpd_test::RawHttp;
using std::chrono::milliseconds;

// "/inline" answers inside on_request; "/later" from a thread of its own after a while;
// "/held" is kept until release_held() answers every held request at once, last first, from
// one thread, as a verifier answers a batch. The answer's body is the request's body.
class EchoHandler : public otpd::HttpHandler {
  public:
    ~EchoHandler() override { join(); }

    std::optional<HttpAnswer> on_head(RequestHead&, const HttpPeer&) override {
        return std::nullopt;
    }

    void on_request(const RequestHead& head, std::string_view body, const HttpPeer&,
                    Reply reply) override {
        HttpAnswer answer;
        answer.content_type = "text/plain";
        answer.body = std::string(body);
        if (head.path == "/inline") {
            reply(std::move(answer));
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (head.path == "/held") {
            held_.emplace_back(std::move(reply), std::move(answer));
            return;
        }
        late_.emplace_back([reply = std::move(reply), answer = std::move(answer)]() mutable {
            std::this_thread::sleep_for(milliseconds(50));
            reply(std::move(answer));
        });
    }

    HttpAnswer error(int status, const char* why) override {
        HttpAnswer answer;
        answer.status = status;
        answer.body = why;
        return answer;
    }

    std::size_t held() {
        std::lock_guard<std::mutex> hold(lock_);
        return held_.size();
    }

    void release_held() {
        std::vector<std::pair<Reply, HttpAnswer>> held;
        {
            std::lock_guard<std::mutex> hold(lock_);
            held.swap(held_);
        }
        std::thread([&held] {
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                it->first(std::move(it->second));
            }
        }).join();
    }

    void join() {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& t : late_) {
            t.join();
        }
        late_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::thread> late_;
    std::vector<std::pair<Reply, HttpAnswer>> held_;
};

// The server on a loop thread of its own, for one test.
struct RunningServer {
    explicit RunningServer(const HttpServer::Limits& limits = otpd::kHttpLimits)
        : server(loop, handler, limits, stats, [](otpd::Severity, const std::string& message) {
              otpd::Output::get().note(message, 6);
          }) {
        std::string error;
        EXPECT_TRUE(server.open("127.0.0.1", 0, error)) << error;
        auto colon = server.local_address().rfind(':');
        port = std::stoi(server.local_address().substr(colon + 1));
        boost::asio::post(loop, [this] { server.start(); });
        thread = std::thread([this] { loop.run(); });
    }

    ~RunningServer() {
        boost::asio::post(loop, [this] { server.stop(); });
        // Returns only once every answer under way has come back.
        thread.join();
        handler.join();
    }

    EchoHandler handler;
    ServerStats stats;
    boost::asio::io_context loop{1};
    HttpServer server;
    std::thread thread;
    int port = 0;
};

TEST(HttpServer, InlineAndLateAnswersKeepTheRequestsOrder) {
    RunningServer running;
    const char* paths[] = {"/later", "/inline", "/inline", "/later", "/later", "/inline"};
    std::string all;
    for (int i = 0; i < 6; ++i) {
        all += http_request("POST", paths[i], "", "answer " + std::to_string(i));
    }
    RawHttp raw(running.port);
    ASSERT_TRUE(raw.send(all));
    for (int i = 0; i < 6; ++i) {
        auto answer = raw.read(milliseconds(5000));
        ASSERT_TRUE(answer) << "answer " << i;
        EXPECT_EQ(answer->body, "answer " + std::to_string(i));
    }
}

// A request without a body, alone in what the peer sent (a GET, a POST that names its action in
// the path), is whole with its head: it reaches the handler with no byte after it.
TEST(HttpServer, ARequestWithoutABodyIsServedWithNothingAfterIt) {
    RunningServer running;
    RawHttp raw(running.port);
    for (const char* method : {"GET", "POST", "DELETE"}) {
        for (const char* path : {"/inline", "/later"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            ASSERT_TRUE(raw.send(http_request(method, path)));
            auto answer = raw.read(milliseconds(5000));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "");
        }
    }
}

// Answers to the requests of several connections, all given at once from another thread and
// last first: each connection gets its own answers, in its requests' order.
TEST(HttpServer, ABatchOfAnswersForSeveralConnectionsReachesEachInOrder) {
    RunningServer running;
    constexpr int kConnections = 4;
    constexpr int kEach = 16;
    std::vector<std::unique_ptr<RawHttp>> peers;
    for (int c = 0; c < kConnections; ++c) {
        peers.push_back(std::make_unique<RawHttp>(running.port));
        std::string all;
        for (int i = 0; i < kEach; ++i) {
            all += http_request("POST", "/held", "", std::to_string(c) + "/" + std::to_string(i));
        }
        ASSERT_TRUE(peers.back()->send(all));
    }
    for (int wait = 0; wait < 500 && running.handler.held() < kConnections * kEach; ++wait) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(running.handler.held(), static_cast<std::size_t>(kConnections * kEach));
    running.handler.release_held();
    for (int c = 0; c < kConnections; ++c) {
        for (int i = 0; i < kEach; ++i) {
            auto answer = peers[c]->read(milliseconds(5000));
            ASSERT_TRUE(answer) << "connection " << c << ", answer " << i;
            EXPECT_EQ(answer->body, std::to_string(c) + "/" + std::to_string(i));
        }
    }
}

TEST(HttpServer, AnAnswerForAClosedConnectionIsDropped) {
    RunningServer running;
    RawHttp gone(running.port);
    ASSERT_TRUE(gone.send(http_request("POST", "/later", "", "never read")));
    std::this_thread::sleep_for(milliseconds(10));
    // A reset, so the server closes the connection at once rather than keep it to answer.
    gone.reset();
    running.handler.join(); // the late answer has been given, to a connection that is no more
    RawHttp raw(running.port);
    ASSERT_TRUE(raw.send(http_request("POST", "/later", "", "still serving")));
    auto answer = raw.read(milliseconds(5000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "still serving");
}

// A kept-alive connection with nothing under way is closed once idle past its time.
TEST(HttpServer, AnIdleConnectionIsClosedAfterItsTime) {
    HttpServer::Limits limits = otpd::kHttpLimits;
    limits.idle_timeout = milliseconds(300);
    RunningServer running(limits);
    RawHttp idle(running.port);
    ASSERT_TRUE(idle.send(http_request("POST", "/inline", "", "once")));
    ASSERT_TRUE(idle.read(milliseconds(5000)));
    EXPECT_TRUE(idle.closed_by_server(milliseconds(5000))) << "the idle connection stayed";
}

} // namespace

// The HTTP JSON API of `serve` on its own address: verify, resync and unlock over a Verifier,
// /healthz and /metrics. Its requests run on the HTTP library's own small thread pool, apart
// from the registration loop.
#pragma once

#include "api_rate_limit.h"
#include "api_token.h"
#include "api_verifier.h"
#include "server_stats.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace otpd {

class HttpApi {
  public:
    // Request bodies beyond this are refused; every request body the API takes is far smaller.
    static constexpr std::size_t kMaxBody = 1024;

    HttpApi(Verifier& verifier, const ApiToken& token, ServerStats& stats);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Binds; false after saying why on stderr. Port 0 picks a free one.
    bool open(const std::string& address, int port);
    std::string local_address() const;
    void start();
    // Ends the listener and waits for the requests under way.
    void stop();

  private:
    bool authorized(const httplib::Request& req, httplib::Response& res);
    void verify(const httplib::Request& req, httplib::Response& res);
    void resync(const httplib::Request& req, httplib::Response& res);
    void unlock(const httplib::Request& req, httplib::Response& res);
    void metrics(httplib::Response& res);

    Verifier& verifier_;
    const ApiToken& token_;
    ServerStats& stats_;
    std::unique_ptr<httplib::Server> server_;
    std::string address_;
    int port_ = 0;
    std::thread thread_;
    std::mutex limit_lock_;
    ApiRateLimit limit_;
};

} // namespace otpd

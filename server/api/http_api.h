// The HTTP JSON API of `serve` on its own address: verify, resync and unlock over a Verifier,
// /healthz (the process runs), /readyz (it can do its work now), /metrics, and the operator's
// console under /console/. It runs on an event
// loop of its own thread, apart from the registration loop; the bearer token is checked as soon as
// a request's head is in.
#pragma once

#include "api/api_token.h"
#include "api/console.h"
#include "api/user_admin.h"
#include "policy/api_rate_limit.h"
#include "transport/http_server.h"
#include "transport/server_stats.h"
#include "transport/tls_context.h"
#include "verify/api_verifier.h"
#include "verify/readiness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace otpd {

class HttpApi : private HttpHandler {
  public:
    // Request bodies beyond this are refused; every request body the API takes is far smaller.
    static constexpr std::size_t kMaxBody = 1024;

    // The values `serve` runs with are kHttpLimits and kApiTokenLimitDefaults
    // (service/serve_config.h).
    struct Settings {
        // The connections; their body limit is the API's own, kMaxBody.
        HttpServer::Limits server;
        // Wrong or missing tokens per address.
        ApiRateLimit::Settings tokens;
        // The certificate and key when the API speaks TLS; plain HTTP without.
        TlsFiles tls;
        // The operator's console under /console/.
        ConsoleSettings console;
    };

    // The verifier is asked on the API's loop and must not block it: one
    // that queues the request and answers from its own thread (BatchVerifier). The loop's
    // thread starts in start(); call it after blocking the signals the process waits for.
    // What accepting meets is told to `log`.
    // /readyz answers what `readiness` finds (200 with none given); it outlives the API. The
    // operator's routes on users work on `admin`'s store.
    HttpApi(Verifier& verifier, const ApiToken& token, ServerStats& stats, const Settings& settings,
            Log log, const ReadinessProbe* readiness = nullptr, UserAdmin admin = {});
    ~HttpApi() override;
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // Loads the TLS certificate and key if there are any, and binds; false, with `error`, when
    // it cannot. Port 0 picks a free one.
    bool open(const std::string& address, int port, std::string& error);
    std::string local_address() const;
    bool tls() const { return tls_.on(); }
    // From any thread: the certificate and key read again; connections accepted from then on
    // use them, those open keep theirs. One that fails its checks is told to the log and the
    // one in use kept.
    void reload_tls();
    void start();
    // Ends the listener and every connection, and waits for the answers under way.
    void stop();

  private:
    std::optional<HttpAnswer> on_head(RequestHead& head, const HttpPeer& peer) override;
    void on_request(const RequestHead& head, std::string_view body, const HttpPeer& peer,
                    Reply reply) override;
    HttpAnswer error(int status, const char* why) override;

    std::optional<HttpAnswer> refused(const RequestHead& head, const HttpPeer& peer);
    // Makes the job of `Kind` from the body's fields, asks the verifier and answers with the
    // decided job; a verifier that throws is answered 500.
    template <typename Kind> void ask(std::string_view body, const HttpPeer& peer, Reply reply);
    HttpAnswer metrics();

    Verifier& verifier_;
    const ApiToken& token_;
    TlsFiles tls_;
    Log log_;
    ServerStats& stats_;
    const ReadinessProbe* readiness_;
    boost::asio::io_context loop_{1};
    HttpServer server_;
    std::thread thread_;
    UserAdmin admin_;
    Console console_;
    // The operator's requests wait on the store here, one at a time, never on the loop; gone
    // before the server, so none answers a connection that is no more.
    boost::asio::thread_pool admin_work_{1};
    ApiRateLimit limit_; // on the loop only
};

} // namespace otpd

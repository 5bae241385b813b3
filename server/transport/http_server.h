// An HTTP/1.1 server on an Asio event loop, plain or over TLS: accepts up to a bound, reads
// requests with Beast's parser (http_message.h), keeps connections alive, answers pipelined
// requests in order with one write for all that are ready, and holds every peer to deadlines
// so that none can stall another; a connection that has not yet carried an authenticated
// request is held to the shorter ones. What a request means is the handler's business.
#pragma once

#include "protocol/log.h"
#include "transport/bounded_acceptor.h"
#include "transport/connection_set.h"
#include "transport/http_message.h"
#include "transport/server_stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otpd {

class HttpConnection;

struct HttpPeer {
    std::string address; // the IP address alone
    std::string name;    // "ADDRESS:PORT"
};

class HttpHandler {
  public:
    // Called exactly once per request, on any thread, possibly before on_request returns.
    using Reply = std::function<void(HttpAnswer)>;

    virtual ~HttpHandler() = default;

    // The head alone, before any of the body is read (on the loop): an answer now, whose
    // request body is then skipped unread, or nothing to have the body read and on_request
    // called. A request whose credentials are right is marked `head.authenticated`: its
    // connection is then kept alive for the idle limit rather than the unproven one.
    virtual std::optional<HttpAnswer> on_head(RequestHead& head, const HttpPeer& peer) = 0;

    // The whole request, on the loop. `body` is valid only during the call; the server wipes
    // it afterwards.
    virtual void on_request(const RequestHead& head, std::string_view body, const HttpPeer& peer,
                            Reply reply) = 0;

    // The answer to a request the server itself refuses (a broken head, a body too large).
    virtual HttpAnswer error(int status, const char* why) = 0;
};

class HttpServer {
  public:
    using Clock = std::chrono::steady_clock;

    // The values `serve` runs with are kHttpLimits (service/serve_config.h).
    struct Limits {
        int max_connections = 0;
        // Open at once from one address (an IPv6 /64); 0: no bound of its own.
        int max_per_address = 0;
        // A whole request, from its first byte, and a whole answer must pass within this.
        std::chrono::milliseconds frame_timeout{0};
        // A kept-alive connection with nothing under way is closed after this once it has
        // carried an authenticated request; before that, after frame_timeout (or this, if
        // shorter), counted from its accept or its last answer.
        std::chrono::milliseconds idle_timeout{0};
        // How long accepting rests when the process is out of descriptors.
        std::chrono::milliseconds descriptor_pause{0};
        std::size_t max_body = 0;
        HttpLimits head;
        // Requests of one connection parsed and not yet answered; beyond it the connection is
        // not read until answers have gone out.
        std::size_t max_in_flight = 0;
    };

    // Everything runs on `loop`. The handler and the stats outlive the server, and the server
    // outlives the loop's run (every connection holds on to it). What accepting meets is told
    // to `log`.
    HttpServer(boost::asio::io_context& loop, HttpHandler& handler, const Limits& limits,
               ServerStats& stats, Log log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (an IP address, IPv6 ones included, or a host name); false, with
    // `error`, when it cannot. "::" takes IPv4 peers too.
    bool open(const std::string& address, int port, std::string& error);
    // "ADDRESS:PORT", an IPv6 address in brackets.
    std::string local_address() const;
    // Before start(), or on the loop: connections accepted from now on speak TLS with this
    // context; those open keep the one they began with.
    void use_tls(std::shared_ptr<boost::asio::ssl::context> context);
    bool tls() const { return tls_ != nullptr; }
    // On the loop: accepting begins.
    void start();
    // On the loop: stops accepting and closes every connection; answers still being decided
    // are dropped when they come.
    void stop();

  private:
    friend class HttpConnection;
    friend class PlainConnection;
    friend class TlsConnection;

    // An answer decided on any thread, for the loop to put in its connection's place.
    struct Delivery {
        std::shared_ptr<HttpConnection> connection;
        std::uint64_t seq = 0;
        std::string text;
    };
    void deliver(Delivery delivery);
    void take_deliveries();

    void take(boost::asio::ip::tcp::socket socket, AddressSlot slot);

    boost::asio::io_context& loop_;
    HttpHandler& handler_;
    Limits limits_;
    BoundedAcceptor acceptor_;
    ConnectionSet<HttpConnection> connections_;
    // Answers handed over by other threads: one handler on the loop takes all that are in,
    // rather than one handler (and one wake-up of the loop) per answer.
    std::mutex deliveries_mutex_;
    std::vector<Delivery> deliveries_;
    // What one read takes off a socket; shared, since the loop serves one connection at a time.
    std::vector<char> scratch_;
    std::string address_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

} // namespace otpd

// The RADIUS port: Access-Requests with a PAP password over UDP, on the server's event loop,
// decided by the same verifier as the HTTP API and answered Access-Accept or Access-Reject.
//
// Every request is checked in this order before anything is decided: its address names a
// client, it is a well-formed packet, it is an Access-Request (or Status-Server), and its
// Message-Authenticator is right (and there, unless its client is old gear that sends none).
// What fails any of these is dropped without a reply and counted. A retransmission (same
// address and port, Identifier and Request Authenticator) within the duplicate window gets
// the first answer again and is never verified twice.
#pragma once

#include "protocol/log.h"
#include "transport/radius_clients.h"
#include "transport/server_stats.h"
#include "verify/api_verifier.h"
#include "verify/audit.h"
#include "verify/readiness.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace otpd {

class RadiusListener {
  public:
    struct Limits {
        // How long an answer is kept for a retransmission of its request.
        std::chrono::milliseconds duplicate_window;
        // Requests waiting on the verifier at once; further ones are dropped (their clients
        // retransmit).
        std::size_t max_pending;
        // Answers remembered at once for retransmissions.
        std::size_t max_remembered;
        // Access-Challenges outstanding at once, and how long one waits for its passcode.
        std::size_t max_challenges;
        std::chrono::milliseconds challenge_lifetime;
    };

    RadiusListener(boost::asio::io_context& loop, Verifier& verifier,
                   std::shared_ptr<const RadiusClients> clients, const Limits& limits,
                   ServerStats& stats, Log log, AuditSink audit,
                   const ReadinessProbe* readiness = nullptr);
    ~RadiusListener();
    RadiusListener(const RadiusListener&) = delete;
    RadiusListener& operator=(const RadiusListener&) = delete;

    // Binds the UDP socket (port 0 picks one); "::" takes IPv4 and IPv6.
    bool open(const std::string& address, int port, std::string& error);
    std::string local_address() const;
    void start();
    // Closes the socket; answers still being decided are not sent.
    void stop();

    // The clients from now on (a re-read clients file); on the loop's thread.
    void use_clients(std::shared_ptr<const RadiusClients> clients);

  private:
    // An Access-Challenge sent for an empty password: whose it was, from which client, until
    // when its State may bring the passcode.
    struct Challenge {
        std::string user;
        std::string client;
        std::chrono::steady_clock::time_point expires;
    };

    struct Remembered {
        std::string reply; // empty while the request is being decided
        std::chrono::steady_clock::time_point expires;
    };

    void receive();
    void on_datagram(std::size_t size);
    // Counted for `client` too, when the datagram came from one.
    void drop(RadiusDrop why, const RadiusClient* client = nullptr);
    void count(const std::string& client, std::uint64_t RadiusClientCounts::*what);
    void send(const std::string& bytes, const boost::asio::ip::udp::endpoint& to);
    void forget_expired(std::chrono::steady_clock::time_point now);
    // The answer of a request, once decided, on the loop's thread.
    void answered(const std::string& key, const boost::asio::ip::udp::endpoint& to,
                  const std::string& client, std::string reply);

    boost::asio::io_context& loop_;
    Verifier& verifier_;
    std::shared_ptr<const RadiusClients> clients_;
    Limits limits_;
    ServerStats& stats_;
    Log log_;
    // The audit lines of requests refused here, before the verifier (CHAP, a missing name, a
    // challenge's State that does not hold); the verifier writes those it decides.
    AuditSink audit_;
    // Status-Server goes unanswered while this says not ready, as /readyz answers 503.
    const ReadinessProbe* readiness_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<char, 4096> buffer_{};
    std::size_t pending_ = 0;
    std::unordered_map<std::string, Remembered> remembered_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiry_;
    std::unordered_map<std::string, Challenge> challenges_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> challenge_expiry_;
    // Stays true while the listener lives: answers decided after it went are not sent.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace otpd

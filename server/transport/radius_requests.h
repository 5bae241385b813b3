// What a RADIUS packet is answered, whichever transport carried it: a UDP datagram on the
// RADIUS port, or a frame of a RADIUS/TLS connection. Both hand each packet here with the client
// it came from and a way back, so that the two doors decide by the same rules: an
// Access-Request (or Status-Server) only, its Message-Authenticator right (and there, where the
// client requires it), a retransmission within the duplicate window answered again from the
// cache and never verified twice, CHAP refused, an empty password challenged.
#pragma once

#include "protocol/log.h"
#include "transport/radius_clients.h"
#include "transport/server_stats.h"
#include "verify/api_verifier.h"
#include "verify/audit.h"
#include "verify/readiness.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace otpd {

// Where a packet came from. `origin` keys the duplicate cache: the UDP port's sender address
// and port, a TLS connection's own number, so that a retransmission is one only on the path
// its request took.
struct RadiusSource {
    std::string origin;
    std::string address; // the peer's IP address, for the audit
    // Its secret, name and rule; held until the answer is made, whatever a re-read does.
    std::shared_ptr<const RadiusClient> client;
};

class RadiusRequests {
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

    // Called exactly once for each packet handed in, on the loop's thread (possibly before
    // handle() returns): the reply's bytes, or empty for none.
    using Answer = std::function<void(std::string reply)>;

    RadiusRequests(boost::asio::io_context& loop, Verifier& verifier, const Limits& limits,
                   ServerStats& stats, AuditSink audit, const ReadinessProbe* readiness);
    ~RadiusRequests();
    RadiusRequests(const RadiusRequests&) = delete;
    RadiusRequests& operator=(const RadiusRequests&) = delete;

    // One packet of `source`'s client, on the loop's thread.
    void handle(std::string_view bytes, const RadiusSource& source, Answer answer);

    // A datagram from an address no client matches: counted.
    void drop_unknown_client() { drop(RadiusDrop::unknown_client, nullptr); }
    // A packet of a client that could not be read (a TLS frame whose length field is wrong).
    void drop_malformed(const RadiusClient& client) { drop(RadiusDrop::malformed, &client); }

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

    // Counted for `client` too, when the packet came from one.
    void drop(RadiusDrop why, const RadiusClient* client);
    void count(const std::string& client, std::uint64_t RadiusClientCounts::*what);
    void forget_expired(std::chrono::steady_clock::time_point now);
    // An answer made here at once, remembered for retransmissions.
    void answer_now(const std::string& key, std::string bytes, const Answer& answer);
    // The answer of a request, once decided, on the loop's thread.
    void answered(const std::string& key, const std::string& client, std::string reply,
                  const Answer& answer);

    boost::asio::io_context& loop_;
    Verifier& verifier_;
    Limits limits_;
    ServerStats& stats_;
    // The audit lines of requests refused here, before the verifier (CHAP, a missing name, a
    // challenge's State that does not hold); the verifier writes those it decides.
    AuditSink audit_;
    // Status-Server goes unanswered while this says not ready, as /readyz answers 503.
    const ReadinessProbe* readiness_;
    std::size_t pending_ = 0;
    std::unordered_map<std::string, Remembered> remembered_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiry_;
    std::unordered_map<std::string, Challenge> challenges_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> challenge_expiry_;
    // Stays true while this lives: answers decided after it went are not sent.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace otpd

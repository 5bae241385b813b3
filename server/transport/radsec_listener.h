// RADIUS over TLS (RFC 6614, "RadSec"): a TCP port whose peers must show a client certificate
// that chains to the operator's CA, then send a stream of RADIUS packets, each framed by its
// own length field, with the shared secret "radsec". Each packet is answered by RadiusRequests,
// as a UDP datagram is; a retransmission is one on the same connection.
//
// A peer is held to deadlines as the API's are: the handshake within the unproven deadline, a
// frame once begun within the frame time, a connection with nothing under way closed after the
// idle time; the acceptor bounds connections in all and per address. Requests of one
// connection waiting on the verifier are bounded: beyond it, the connection is not read until
// answers have gone out.
#pragma once

#include "protocol/log.h"
#include "transport/bounded_acceptor.h"
#include "transport/connection_set.h"
#include "transport/radius_clients.h"
#include "transport/radius_requests.h"
#include "transport/server_stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace otpd {

class RadsecConnection;

class RadsecListener {
  public:
    struct Limits {
        int max_connections = 0;
        int max_per_address = 0;
        // From the accept to the end of the handshake.
        std::chrono::milliseconds handshake_timeout{0};
        // A frame, from its first byte, and an answer being written.
        std::chrono::milliseconds frame_timeout{0};
        // A connection with nothing under way; RadSec peers keep theirs open, so this is long.
        std::chrono::milliseconds idle_timeout{0};
        std::chrono::milliseconds descriptor_pause{0};
        // Requests of one connection being decided at once.
        std::size_t max_in_flight = 0;
    };

    // `clients` (may be empty) names a peer by the line for its address; without one a peer
    // is named by its certificate's CN.
    RadsecListener(boost::asio::io_context& loop, RadiusRequests& requests,
                   std::shared_ptr<const RadiusClients> clients, const Limits& limits,
                   ServerStats& stats, Log log);
    ~RadsecListener();
    RadsecListener(const RadsecListener&) = delete;
    RadsecListener& operator=(const RadsecListener&) = delete;

    // Binds and listens; false, with `error`, when it cannot. "::" takes IPv4 peers too.
    bool open(const std::string& address, int port, std::string& error);
    // "ADDRESS:PORT", an IPv6 address in brackets.
    std::string local_address() const;
    // Before start(), or on the loop: the context of connections accepted from now on.
    void use_tls(std::shared_ptr<boost::asio::ssl::context> context);
    // On the loop: the clients file re-read.
    void use_clients(std::shared_ptr<const RadiusClients> clients);
    void start();
    // Stops accepting and closes every connection; answers still being decided are not sent.
    void stop();

  private:
    friend class RadsecConnection;

    void take(boost::asio::ip::tcp::socket socket, AddressSlot slot);

    RadiusRequests& requests_;
    std::shared_ptr<const RadiusClients> clients_;
    Limits limits_;
    ServerStats& stats_;
    Log log_;
    BoundedAcceptor acceptor_;
    ConnectionSet<RadsecConnection> connections_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::uint64_t next_number_ = 0;
};

} // namespace otpd

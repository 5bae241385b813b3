// The RADIUS port: Access-Requests with a PAP password over UDP, on the server's event loop,
// decided by the same verifier as the HTTP API and answered Access-Accept or Access-Reject.
//
// A datagram is first matched to a client by its address (one no client matches is dropped
// and counted); what it is then answered is RadiusRequests' business, as for RADIUS over TLS.
// A retransmission is one from the same address and port.
#pragma once

#include "transport/radius_clients.h"
#include "transport/radius_requests.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <string>

namespace otpd {

class RadiusListener {
  public:
    RadiusListener(boost::asio::io_context& loop, RadiusRequests& requests,
                   std::shared_ptr<const RadiusClients> clients);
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
    void receive();
    void on_datagram(std::size_t size);

    RadiusRequests& requests_;
    std::shared_ptr<const RadiusClients> clients_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint sender_;
    std::array<char, 4096> buffer_{};
    // Stays true while the listener lives: answers decided after it went are not sent.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace otpd

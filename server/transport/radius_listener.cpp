/*
 * Receives RADIUS datagrams on one UDP socket, matches each sender to a client, and sends back
 * whatever reply the request handler produces. One receive is outstanding at a time: its handler
 * deals with the datagram, then arms the next, so the buffer and sender fields are shared by all
 * datagrams in turn. Replies may come later through a callback, which therefore carries its own
 * copy of the destination. open() must succeed before start().
 */
#include "transport/radius_listener.h"

#include <boost/asio/ip/v6_only.hpp>

#include <utility>

namespace otpd {

namespace {

namespace ip = boost::asio::ip;

std::string address_text(const ip::udp::endpoint& endpoint) {
    ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

} // namespace

RadiusListener::RadiusListener(boost::asio::io_context& loop, RadiusRequests& requests,
                               std::shared_ptr<const RadiusClients> clients)
    : requests_(requests), clients_(std::move(clients)), socket_(loop) {}

// Dropping `alive_` first expires the weak pointers held by reply callbacks, which then return
// without touching the socket.
RadiusListener::~RadiusListener() {
    alive_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool RadiusListener::open(const std::string& address, int port, std::string& error) {
    boost::system::error_code ec;
    auto ip_address = ip::make_address(address, ec);
    if (ec) {
        error = "--radius-listen " + address + " is not an IPv4 or IPv6 address";
        return false;
    }
    ip::udp::endpoint endpoint(ip_address, static_cast<unsigned short>(port));
    socket_.open(endpoint.protocol(), ec);
    // Set between open and bind, since the option cannot be relied on to change once the socket is
    // bound. Each step runs only if the one before succeeded, so `ec` keeps the first failure.
    if (!ec && ip_address.is_v6()) {
        // "::" takes IPv4 peers too, as the TCP ports do.
        socket_.set_option(ip::v6_only(false), ec);
    }
    if (!ec) {
        socket_.bind(endpoint, ec);
    }
    if (!ec) {
        socket_.non_blocking(true, ec);
    }
    if (ec) {
        error = "cannot listen for RADIUS on " + address + " port " + std::to_string(port) + ": " +
                ec.message();
        // Comes after the message is built, because close() overwrites `ec`.
        socket_.close(ec);
        return false;
    }
    return true;
}

// Gives the port really bound, which matters when port 0 was asked for; IPv6 is bracketed, as in
// [::1]:1812. Empty when the socket has no local endpoint.
std::string RadiusListener::local_address() const {
    boost::system::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    if (ec) {
        return {};
    }
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(endpoint.port());
}

// To be called once: a second call would put two receives on the same buffer.
void RadiusListener::start() {
    receive();
}

void RadiusListener::stop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void RadiusListener::use_clients(std::shared_ptr<const RadiusClients> clients) {
    clients_ = std::move(clients);
}

void RadiusListener::receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& ec, std::size_t size) {
                                   // The abort code is tested before any member is read, as the
                                   // destructor's close also ends up here. Other errors skip the
                                   // datagram but keep receiving.
                                   if (ec == boost::asio::error::operation_aborted ||
                                       !socket_.is_open()) {
                                       return;
                                   }
                                   if (!ec) {
                                       on_datagram(size);
                                   }
                                   receive();
                               });
}

void RadiusListener::on_datagram(std::size_t size) {
    const RadiusClient* client = clients_->match(sender_.address());
    if (!client) {
        requests_.drop_unknown_client();
        return;
    }
    const std::string address = address_text(sender_);
    // The aliasing pointer shares ownership of the whole table while pointing at one entry, so
    // use_clients() can swap tables without pulling the secret from under a request being decided.
    RadiusSource source{.origin = address + '/' + std::to_string(sender_.port()),
                        .address = address,
                        // The table holds the client: kept while its answer is made.
                        .client = std::shared_ptr<const RadiusClient>(clients_, client)};
    std::weak_ptr<bool> alive = alive_;
    requests_.handle(std::string_view(buffer_.data(), size), source,
                     [this, alive, to = sender_](std::string reply) {
                         // `alive` must be tested before `socket_`, which is gone once the
                         // listener is.
                         if (reply.empty() || alive.expired() || !socket_.is_open()) {
                             return;
                         }
                         boost::system::error_code ec;
                         // A full send buffer loses the answer as the network would; the
                         // client retransmits.
                         socket_.send_to(boost::asio::buffer(reply), to, 0, ec);
                     });
}

} // namespace otpd

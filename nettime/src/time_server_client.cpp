#include "kestro/nettime/time_server_client.h"

#include <cstring>

#include "kestro/nettime/datagram_socket.h"

namespace kestro::nettime {
namespace {

constexpr std::size_t kRequestBytes = 48;
constexpr std::size_t kReplyCapacity = 68;
constexpr unsigned char kClientHeader = 0x1B; // leap indicator 0, version 3, mode 3 (client)
constexpr std::size_t kOriginateAt = 24;
constexpr std::size_t kReceiveAt = 32;
constexpr std::size_t kTransmitAt = 40;

} // namespace

bool TimeServerClient::Query(const char* server, TimeReply& reply, unsigned short port) const {
    // Every early return closes the socket through its destructor.
    DatagramSocket socket;
    if (!socket.Create())
        return false;
    // Connecting also makes the socket refuse datagrams from anyone but the server.
    if (!socket.Connect(server, port))
        return false;

    unsigned char request[kRequestBytes] = {};
    request[0] = kClientHeader;
    NetTimeStamp::Now().ToWire(request + kTransmitAt);
    if (!socket.Send(request, sizeof request))
        return false;

    if (socket.WaitForInput(timeoutMilliseconds_) != platform::WaitResult::Ready)
        return false;
    reply.destination = NetTimeStamp::Now();

    // Cleared first: whatever a short reply leaves out reads as zero.
    unsigned char datagram[kReplyCapacity];
    std::memset(datagram, 0, sizeof datagram);
    if (socket.Receive(datagram, sizeof datagram) <= 0)
        return false;

    reply.originate = NetTimeStamp::FromWire(datagram + kOriginateAt);
    reply.receive = NetTimeStamp::FromWire(datagram + kReceiveAt);
    reply.transmit = NetTimeStamp::FromWire(datagram + kTransmitAt);
    reply.offset = (Difference(reply.receive, reply.originate) +
                    Difference(reply.transmit, reply.destination)) *
                   0.5;
    socket.Close();
    return true;
}

} // namespace kestro::nettime

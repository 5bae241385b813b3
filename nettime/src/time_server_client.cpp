// The SNTP exchange: one request, one reply, checked before its timestamps are believed.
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
constexpr std::size_t kStampBytes = 8;

// The client's checks of RFC 4330 (section 5): a whole header from a server (mode 4) of a
// version we know, synchronised (leap indicator not 3, stratum 1 to 15: 0 is a kiss-o'-death),
// answering our request (its originate is our transmit, byte for byte) with a transmit time.
// A datagram that fails any of them is no answer, whatever time it carries.
bool IsAnswerTo(const unsigned char* request, const unsigned char* reply, long length) {
    if (length < static_cast<long>(kRequestBytes))
        return false;
    const unsigned leap = reply[0] >> 6;
    const unsigned version = (reply[0] >> 3) & 7;
    const unsigned mode = reply[0] & 7;
    const unsigned stratum = reply[1];
    static const unsigned char zero[kStampBytes] = {};
    return mode == 4 && version >= 1 && version <= 4 && leap != 3 && stratum >= 1 &&
           stratum <= 15 &&
           std::memcmp(reply + kOriginateAt, request + kTransmitAt, kStampBytes) == 0 &&
           std::memcmp(reply + kTransmitAt, zero, kStampBytes) != 0;
}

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
    const long length = socket.Receive(datagram, sizeof datagram);
    if (length <= 0 || !IsAnswerTo(request, datagram, length))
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

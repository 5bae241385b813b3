// Sockets: starting the network layer, IPv4 name resolution, UDP datagram and TCP stream
// sockets. A thin seam over Windows Sockets; elsewhere BSD sockets. Addresses are IPv4 in host
// byte order, ports in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro::platform {

struct NetworkVersion {
    unsigned major;
    unsigned minor;
};

// Starts the network layer asking for the requested version (WSAStartup) and reports the
// version granted. False when the layer does not start; then StopNetwork must not be called.
// Where there is no such layer to start it always starts and grants what was asked.
bool StartNetwork(NetworkVersion requested, NetworkVersion& granted);
// Releases one successful StartNetwork (WSACleanup).
void StopNetwork();

// Turns a host text into an IPv4 address: a dotted-quad address is taken as it stands without
// any lookup; anything else is looked up by name and the first IPv4 address is taken. False
// when the text is empty or null or the name does not resolve.
bool ResolveIPv4(const char* host, std::uint32_t& address);

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A new IPv4 UDP socket, or kNoSocket.
SocketHandle OpenDatagramSocket();
// A new IPv4 TCP socket, or kNoSocket.
SocketHandle OpenStreamSocket();

// Connects a stream socket to its peer, or fixes the only peer of a datagram socket: datagrams
// from any other address or port are then not delivered to it.
bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port);
// The same with a time limit: false when the connection is not made within milliseconds (a peer
// whose connection queue is full never answers; the network layer alone would wait minutes).
// The socket is left blocking as it was. 0 waits as long as the network layer lets it.
bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds);

// Limits every later send and receive on the socket to milliseconds each (SO_SNDTIMEO,
// SO_RCVTIMEO): one that takes longer fails (Receive returns -1, SendAll false) and the socket
// is good for nothing but closing then. 0 lifts the limits. False when they could not be set.
bool SetTransferTimeLimit(SocketHandle socket, unsigned milliseconds);

// Sends one datagram; true when all of it went out.
bool SendDatagram(SocketHandle socket, const void* data, std::size_t length);
// Sends all of data on a stream socket, in as many pieces as it takes. A peer that has gone
// away makes it fail; it never raises a signal.
bool SendAll(SocketHandle socket, const void* data, std::size_t length);

// Receives at most capacity bytes: one datagram (cut to capacity) or what a stream has ready.
// Returns the number of bytes received, 0 when a stream's peer closed it (or for an empty
// datagram), and -1 on error. Never writes past capacity.
long Receive(SocketHandle socket, void* buffer, std::size_t capacity);

enum class WaitResult { Failed, Ready, TimedOut };
// Waits at most milliseconds for the socket to have input (or a pending error to report).
WaitResult WaitForInput(SocketHandle socket, unsigned milliseconds);

// Closes the socket; kNoSocket is ignored.
void CloseSocket(SocketHandle socket);

} // namespace kestro::platform

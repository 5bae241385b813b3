// The calls the portable sockets (portable/net_socket.cpp) make into the system's own sockets:
// each system's side of the seam makes them with BSD sockets or Winsock. They are given only
// handles IsUsable accepts, and never a request larger than kMaxTransfer.
#pragma once

#include "kestro/platform/net.h"

#include <cstddef>
#include <cstdint>

namespace kestro::platform::native {

enum class SocketKind { Datagram, Stream };

// Whether the handle can be one of the system's sockets at all.
bool IsUsable(SocketHandle socket);

// The most one send or receive moves; larger requests are split (sends) or cut (receives).
extern const std::size_t kMaxTransfer;

// A new IPv4 socket, not handed on to programs the host process starts; kNoSocket when none.
SocketHandle OpenSocket(SocketKind kind);

// Connects as the socket is, blocking.
bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port);
// Connects within milliseconds (more than 0), non-blocking only for the connect itself.
bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds);

// Sets SO_SNDTIMEO and SO_RCVTIMEO to milliseconds each.
bool SetTimeLimits(SocketHandle socket, unsigned milliseconds);

// One send of length bytes at most: the bytes sent, or -1.
long SendOnce(SocketHandle socket, const void* data, std::size_t length);
// One receive of capacity bytes at most: the bytes received, or -1.
long ReceiveOnce(SocketHandle socket, void* buffer, std::size_t capacity);

WaitResult WaitForInputOn(SocketHandle socket, unsigned milliseconds);

void Close(SocketHandle socket);

} // namespace kestro::platform::native

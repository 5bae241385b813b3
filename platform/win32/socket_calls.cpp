// UDP and TCP sockets over Winsock.
#include "portable/socket_calls.h"

#include <climits>
#include <winsock2.h>

namespace kestro::platform::native {
namespace {

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

sockaddr_in PeerAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    return peer;
}

timeval TimeValue(unsigned milliseconds) {
    timeval value{};
    value.tv_sec = static_cast<long>(milliseconds / 1000);
    value.tv_usec = static_cast<long>((milliseconds % 1000) * 1000);
    return value;
}

} // namespace

bool IsUsable(SocketHandle socket) {
    return socket != kNoSocket && socket >= 0;
}

// Winsock counts what one call moves in an int.
const std::size_t kMaxTransfer = INT_MAX;

// Sockets are not handed on to programs the host process starts.
SocketHandle OpenSocket(SocketKind kind) {
    const bool stream = kind == SocketKind::Stream;
    const SOCKET s =
        ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SocketHandle>(s);
}

bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in peer = PeerAddress(address, port);
    return ::connect(Native(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds) {
    // Non-blocking only for the connect itself: the callers' sends and receives block.
    u_long nonBlocking = 1;
    if (::ioctlsocket(Native(socket), FIONBIO, &nonBlocking) != 0)
        return false;
    const sockaddr_in peer = PeerAddress(address, port);
    bool connected =
        ::connect(Native(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        // Winsock reports a connection made as writable and one refused as an exception.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(Native(socket), &writable);
        FD_SET(Native(socket), &failed);
        timeval limit = TimeValue(milliseconds);
        connected = ::select(0, nullptr, &writable, &failed, &limit) > 0 &&
                    FD_ISSET(Native(socket), &writable) && !FD_ISSET(Native(socket), &failed);
    }
    u_long blocking = 0;
    return ::ioctlsocket(Native(socket), FIONBIO, &blocking) == 0 && connected;
}

bool SetTimeLimits(SocketHandle socket, unsigned milliseconds) {
    // Winsock takes these limits as a DWORD of milliseconds, not as a timeval.
    const DWORD limit = milliseconds;
    const char* value = reinterpret_cast<const char*>(&limit);
    return ::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) == 0 &&
           ::setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) == 0;
}

long SendOnce(SocketHandle socket, const void* data, std::size_t length) {
    const int sent =
        ::send(Native(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

long ReceiveOnce(SocketHandle socket, void* buffer, std::size_t capacity) {
    const int room = static_cast<int>(capacity);
    const int got = ::recv(Native(socket), static_cast<char*>(buffer), room, 0);
    if (got != SOCKET_ERROR)
        return got;
    // A datagram larger than the buffer arrives cut to it, with this error.
    if (WSAGetLastError() == WSAEMSGSIZE)
        return room;
    return -1;
}

WaitResult WaitForInputOn(SocketHandle socket, unsigned milliseconds) {
    // Winsock's fd_set is a list of sockets, not a bit field: any socket value fits.
    fd_set readable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(Native(socket), &readable);
    FD_SET(Native(socket), &failed);
    timeval limit = TimeValue(milliseconds);
    const int ready = ::select(0, &readable, nullptr, &failed, &limit);
    if (ready == SOCKET_ERROR)
        return WaitResult::Failed;
    return ready == 0 ? WaitResult::TimedOut : WaitResult::Ready;
}

void Close(SocketHandle socket) {
    ::closesocket(Native(socket));
}

} // namespace kestro::platform::native

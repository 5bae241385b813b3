// UDP and TCP sockets over Winsock.
#include "kestro/platform/net.h"

#include <climits>
#include <winsock2.h>

namespace kestro::platform {
namespace {

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

bool IsUsable(SocketHandle socket) {
    return socket != kNoSocket && socket >= 0;
}

// One call moves at most this much; larger requests are split (send) or cut (recv).
constexpr std::size_t kMaxChunk = INT_MAX;

// Sockets are not handed on to programs the host process starts.
SocketHandle Open(int type, int protocol) {
    const SOCKET s = ::socket(AF_INET, type, protocol);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SocketHandle>(s);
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

SocketHandle OpenDatagramSocket() {
    return Open(SOCK_DGRAM, IPPROTO_UDP);
}

SocketHandle OpenStreamSocket() {
    return Open(SOCK_STREAM, IPPROTO_TCP);
}

bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    if (!IsUsable(socket))
        return false;
    const sockaddr_in peer = PeerAddress(address, port);
    return ::connect(Native(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds) {
    if (milliseconds == 0)
        return ConnectSocket(socket, address, port);
    if (!IsUsable(socket))
        return false;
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

bool SetTransferTimeLimit(SocketHandle socket, unsigned milliseconds) {
    if (!IsUsable(socket))
        return false;
    // Winsock takes these limits as a DWORD of milliseconds, not as a timeval.
    const DWORD limit = milliseconds;
    const char* value = reinterpret_cast<const char*>(&limit);
    return ::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, value, sizeof limit) == 0 &&
           ::setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, value, sizeof limit) == 0;
}

bool SendDatagram(SocketHandle socket, const void* data, std::size_t length) {
    if (!IsUsable(socket) || length > kMaxChunk)
        return false;
    const int sent =
        ::send(Native(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return sent != SOCKET_ERROR && static_cast<std::size_t>(sent) == length;
}

bool SendAll(SocketHandle socket, const void* data, std::size_t length) {
    if (!IsUsable(socket))
        return false;
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const int piece = static_cast<int>(length > kMaxChunk ? kMaxChunk : length);
        const int sent = ::send(Native(socket), next, piece, 0);
        if (sent == SOCKET_ERROR || sent <= 0)
            return false;
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

long Receive(SocketHandle socket, void* buffer, std::size_t capacity) {
    if (!IsUsable(socket))
        return -1;
    const int room = static_cast<int>(capacity > kMaxChunk ? kMaxChunk : capacity);
    const int got = ::recv(Native(socket), static_cast<char*>(buffer), room, 0);
    if (got != SOCKET_ERROR)
        return got;
    // A datagram larger than the buffer arrives cut to it, with this error.
    if (WSAGetLastError() == WSAEMSGSIZE)
        return room;
    return -1;
}

WaitResult WaitForInput(SocketHandle socket, unsigned milliseconds) {
    if (!IsUsable(socket))
        return WaitResult::Failed;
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

void CloseSocket(SocketHandle socket) {
    if (IsUsable(socket))
        ::closesocket(Native(socket));
}

} // namespace kestro::platform

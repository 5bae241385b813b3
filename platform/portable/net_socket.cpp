// UDP and TCP sockets: the checks and the loops every system shares, over the system's own
// calls (portable/socket_calls.h).
#include "kestro/platform/net.h"

#include "portable/socket_calls.h"

namespace kestro::platform {
namespace {

std::size_t Capped(std::size_t length) {
    return length > native::kMaxTransfer ? native::kMaxTransfer : length;
}

} // namespace

SocketHandle OpenDatagramSocket() {
    return native::OpenSocket(native::SocketKind::Datagram);
}

SocketHandle OpenStreamSocket() {
    return native::OpenSocket(native::SocketKind::Stream);
}

bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    if (!native::IsUsable(socket))
        return false;
    return native::Connect(socket, address, port);
}

bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds) {
    if (milliseconds == 0)
        return ConnectSocket(socket, address, port);
    if (!native::IsUsable(socket))
        return false;
    return native::ConnectWithin(socket, address, port, milliseconds);
}

bool SetTransferTimeLimit(SocketHandle socket, unsigned milliseconds) {
    if (!native::IsUsable(socket))
        return false;
    return native::SetTimeLimits(socket, milliseconds);
}

bool SendDatagram(SocketHandle socket, const void* data, std::size_t length) {
    // A datagram goes out whole or not at all: one too large for a single send is refused.
    if (!native::IsUsable(socket) || length > native::kMaxTransfer)
        return false;
    const long sent = native::SendOnce(socket, data, length);
    return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

bool SendAll(SocketHandle socket, const void* data, std::size_t length) {
    if (!native::IsUsable(socket))
        return false;
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const long sent = native::SendOnce(socket, next, Capped(length));
        if (sent <= 0)
            return false;
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

long Receive(SocketHandle socket, void* buffer, std::size_t capacity) {
    if (!native::IsUsable(socket))
        return -1;
    return native::ReceiveOnce(socket, buffer, Capped(capacity));
}

WaitResult WaitForInput(SocketHandle socket, unsigned milliseconds) {
    if (!native::IsUsable(socket))
        return WaitResult::Failed;
    return native::WaitForInputOn(socket, milliseconds);
}

void CloseSocket(SocketHandle socket) {
    if (native::IsUsable(socket))
        native::Close(socket);
}

} // namespace kestro::platform

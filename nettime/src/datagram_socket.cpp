/*
 * Runs one UDP socket over the platform layer; Create must succeed first, then Connect, Send,
 * WaitForInput and Receive share its handle.
 */
#include "kestro/nettime/datagram_socket.h"

#include <cstdint>

namespace kestro::nettime {

bool DatagramSocket::Create() {
    Close();
    handle_ = platform::OpenDatagramSocket();
    return IsOpen();
}

bool DatagramSocket::Connect(const char* host, unsigned short port) {
    std::uint32_t address = 0;
    // The order matters: no lookup without an open socket, no connect without an address.
    return IsOpen() && platform::ResolveIPv4(host, address) &&
           platform::ConnectSocket(handle_, address, port);
}

bool DatagramSocket::Send(const void* data, std::size_t length) {
    return platform::SendDatagram(handle_, data, length);
}

long DatagramSocket::Receive(void* buffer, std::size_t capacity) {
    return platform::Receive(handle_, buffer, capacity);
}

platform::WaitResult DatagramSocket::WaitForInput(unsigned milliseconds) {
    return platform::WaitForInput(handle_, milliseconds);
}

void DatagramSocket::Close() {
    platform::CloseSocket(handle_);
    // Forgetting the handle keeps the destructor's later Close from closing a reused descriptor.
    handle_ = platform::kNoSocket;
}

} // namespace kestro::nettime

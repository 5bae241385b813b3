// One UDP socket, open or not. Closing is also left to the destructor, so that no path out of a
// query leaves the socket open.
#pragma once

#include <cstddef>

#include "kestro/platform/net.h"

namespace kestro::nettime {

class DatagramSocket {
  public:
    DatagramSocket() = default;
    ~DatagramSocket() { Close(); }
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool IsOpen() const { return handle_ != platform::kNoSocket; }

    // Opens an IPv4 datagram socket (closing one already open).
    bool Create();
    // Fixes the server as the only peer: host is a dotted-quad address or a host name.
    bool Connect(const char* host, unsigned short port);
    bool Send(const void* data, std::size_t length);
    // One datagram into buffer, never past capacity: its length, 0, or -1 on error.
    long Receive(void* buffer, std::size_t capacity);
    platform::WaitResult WaitForInput(unsigned milliseconds);
    void Close();

  private:
    platform::SocketHandle handle_ = platform::kNoSocket;
};

} // namespace kestro::nettime

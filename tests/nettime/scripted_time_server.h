// A time server for tests: a UDP socket on 127.0.0.1 whose answers a test scripts, request by
// request, on a thread of its own. Over BSD sockets, or Winsock in the Windows build.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif
#include <thread>
#include <vector>

#include "kestro/nettime/net_time_stamp.h"

namespace kestro::testing {

using Bytes = std::vector<unsigned char>;

class ScriptedTimeServer {
  public:
    // Called for each request with its bytes and the client's address.
    using Script = std::function<void(ScriptedTimeServer& server, const Bytes& request,
                                      const sockaddr_in& client)>;

    explicit ScriptedTimeServer(Script script);
    ~ScriptedTimeServer();
    ScriptedTimeServer(const ScriptedTimeServer&) = delete;
    ScriptedTimeServer& operator=(const ScriptedTimeServer&) = delete;

    unsigned short Port() const { return port_; }
    int Requests() const { return requests_.load(); }

    // Sends bytes to the client from the server's own address.
    void ReplyTo(const sockaddr_in& client, const Bytes& bytes) const;

    // A server reply of length bytes (at most 68) to request: mode 4, stratum 1, the request's
    // transmit time echoed as originate, then receive and transmit.
    static Bytes Reply(const Bytes& request, nettime::NetTimeStamp receive,
                       nettime::NetTimeStamp transmit, std::size_t length = 48);

  private:
    void Serve();

    Script script_;
#ifdef _WIN32
    SOCKET fd_ = INVALID_SOCKET;
#else
    int fd_ = -1;
#endif
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Sends bytes to the client from a new socket bound to fromAddress (host order) and any port;
// true when the datagram went out.
bool SendFrom(std::uint32_t fromAddress, const sockaddr_in& client, const Bytes& bytes);

} // namespace kestro::testing

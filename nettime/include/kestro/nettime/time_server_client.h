// Asks a time server for its time: one SNTP request, one reply, and the offset of our clock.
#pragma once

#include "kestro/nettime/time_reply.h"

namespace kestro::nettime {

class TimeServerClient {
  public:
    static constexpr unsigned short kTimePort = 123;
    static constexpr unsigned kReplyTimeoutMilliseconds = 5000;

    unsigned TimeoutMilliseconds() const { return timeoutMilliseconds_; }

    // Sends one request to server (a dotted-quad address or a host name) on port and takes the
    // first datagram that comes back from it within the timeout. True when reply is filled:
    // false as well when that datagram is no answer to the request (shorter than 48 bytes, not
    // from a synchronised server of version 1 to 4, not echoing our transmit time, or with a
    // zero transmit time).
    bool Query(const char* server, TimeReply& reply, unsigned short port = kTimePort) const;

  private:
    unsigned timeoutMilliseconds_ = kReplyTimeoutMilliseconds;
};

} // namespace kestro::nettime

// The outcome of one exchange with a time server.
#pragma once

#include "kestro/nettime/net_time_stamp.h"

namespace kestro::nettime {

struct TimeReply {
    NetTimeStamp originate;   // T1: our request's transmit time, as the server echoes it
    NetTimeStamp receive;     // T2: when the server received the request
    NetTimeStamp transmit;    // T3: when the server sent the reply
    NetTimeStamp destination; // T4: our clock when the reply was ready to read
    double offset = 0.0;      // seconds to add to our clock to get the server's
};

} // namespace kestro::nettime

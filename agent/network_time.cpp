/*
 * Wraps the network time query, which each call runs afresh; a failed query gives empty text or
 * -1.
 */
#include "kestro/agent/network_time.h"

#include "kestro/nettime/query_network_time.h"

namespace kestro::agent {

std::string NetworkTimeText() {
    nettime::NetworkTime time{};
    if (nettime::QueryNetworkTime(time) != 0)
        return {};
    std::size_t len = 0;
    // The bound also stops a text that fills its array without a terminator.
    while (len < sizeof time.text && time.text[len] != 0)
        ++len;
    return std::string(time.text, len);
}

int NetworkTimeSecond() {
    nettime::NetworkTime time{};
    if (nettime::QueryNetworkTime(time) != 0)
        return -1;
    return time.second;
}

} // namespace kestro::agent

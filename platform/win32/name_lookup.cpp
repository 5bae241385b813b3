// The numeric forms and the resolver's answers over Winsock (inet_addr, getaddrinfo).
#include "portable/name_lookup.h"

#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace kestro::platform::native {

bool ParseNumericIPv4(const char* host, std::uint32_t& address) {
    const unsigned long numeric = inet_addr(host);
    // inet_addr answers INADDR_NONE both for a failure and for the broadcast address itself.
    if (numeric == INADDR_NONE && std::strcmp(host, "255.255.255.255") != 0)
        return false;
    address = ntohl(numeric);
    return true;
}

bool LookUpIPv4(const char* host, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    bool resolved = false;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr &&
            entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
            resolved = true;
            break;
        }
    }
    freeaddrinfo(found);
    return resolved;
}

} // namespace kestro::platform::native

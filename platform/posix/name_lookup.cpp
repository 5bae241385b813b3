// The numeric forms and the resolver's answers through the C library's inet_aton and
// getaddrinfo.
#include "portable/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestro::platform::native {

bool ParseNumericIPv4(const char* host, std::uint32_t& address) {
    // inet_aton accepts what inet_addr does, including 255.255.255.255, without its ambiguity.
    in_addr numeric{};
    if (inet_aton(host, &numeric) == 0)
        return false;
    address = ntohl(numeric.s_addr);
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

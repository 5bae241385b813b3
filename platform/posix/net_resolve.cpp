// IPv4 name resolution: the numeric forms that inet_addr takes are parsed in place, anything
// else goes to the resolver.
#include "kestro/platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestro::platform {

bool ResolveIPv4(const char* host, std::uint32_t& address) {
    if (!host || !*host)
        return false;
    // inet_aton accepts what inet_addr does, including 255.255.255.255, without its ambiguity.
    in_addr numeric{};
    if (inet_aton(host, &numeric) != 0) {
        address = ntohl(numeric.s_addr);
        return true;
    }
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

} // namespace kestro::platform

// IPv4 name resolution: the numeric forms that inet_addr takes are parsed in place, anything
// else goes to the resolver.
#include "kestro/platform/net.h"

#include "portable/name_lookup.h"

namespace kestro::platform {

bool ResolveIPv4(const char* host, std::uint32_t& address) {
    if (!host || !*host)
        return false;
    if (native::ParseNumericIPv4(host, address))
        return true;
    return native::LookUpIPv4(host, address);
}

} // namespace kestro::platform

// The two ways a host text becomes an IPv4 address, for the portable ResolveIPv4
// (portable/net_resolve.cpp): each system's side of the seam makes them with its own calls.
// Addresses are in host byte order.
#pragma once

#include <cstdint>

namespace kestro::platform::native {

// A text in one of the numeric forms inet_addr takes (255.255.255.255 included), parsed in
// place without any lookup; false when the text is not one.
bool ParseNumericIPv4(const char* host, std::uint32_t& address);

// The first IPv4 address the resolver gives for a name; false when it gives none. The network
// layer must have been started.
bool LookUpIPv4(const char* host, std::uint32_t& address);

} // namespace kestro::platform::native

// Watches the process's name lookups. The test program defines getaddrinfo itself, so every
// lookup made by the code under test passes here on its way to the C library's resolver.
#pragma once

#include <string>

namespace kestro::testing {

struct NameLookups {
    static void Reset();
    static int Count();
    static std::string Last();
    // From now on, lookups of name are answered as lookups of to (until Reset).
    static void Redirect(const std::string& name, const std::string& to);
};

} // namespace kestro::testing

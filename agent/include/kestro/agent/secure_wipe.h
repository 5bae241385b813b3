// Wiping buffers that held a secret (seed, PIN, key, PIN key, opened record).
#pragma once

#include <cstddef>

namespace kestro::agent {

// Overwrites len bytes with zeros in a way the compiler may not drop as a dead store.
void SecureWipe(void* data, std::size_t len);

} // namespace kestro::agent

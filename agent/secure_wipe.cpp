#include "kestro/agent/secure_wipe.h"

#include <kestro/common/secret.h>

namespace kestro::agent {

// The agent's name for the wipe every secret owner of the tree uses.
void SecureWipe(void* data, std::size_t len) {
    kestro::Wipe(data, len);
}

} // namespace kestro::agent

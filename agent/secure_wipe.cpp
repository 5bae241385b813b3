#include "kestro/agent/secure_wipe.h"

namespace kestro::agent {

void SecureWipe(void* data, std::size_t len) {
    // Writing through a volatile pointer keeps the stores even when the buffer dies right after.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i)
        p[i] = 0;
}

} // namespace kestro::agent

#include "kestro/agent/secure_wipe.h"

#include <cstring>

namespace kestro::agent {

void SecureWipe(void* data, std::size_t len) {
    if (!data || len == 0)
        return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, len);
    // The empty asm claims to read the memory behind data, so the memset is not a dead store the
    // optimiser may drop when the buffer goes out of scope right after. A byte-wise volatile loop
    // does the same at a byte a cycle, and every passcode wipes about a kilobyte.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < len; ++i)
        p[i] = 0;
#endif
}

} // namespace kestro::agent

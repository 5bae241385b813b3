// dhGen over any parameter block the server's first frame can carry (at most 1024 bytes):
// P, G and GY, each a 2-byte big-endian length followed by the number. It either refuses with
// one of its four codes or writes a public value exactly as long as P's significant bytes
// (64 to 256) whose first byte is at most 0x80.
#include <cstdint>
#include <vector>

#include "kestro/kestro_crypt.h"
#include "support/fuzz_check.h"

namespace {

// The number of significant bytes of P in the block, or -1 when the block cannot hold P.
long PrimeSize(const uint8_t* data, size_t size) {
    if (size < 2)
        return -1;
    const size_t n = size_t{data[0]} << 8 | data[1];
    if (n > size - 2)
        return -1;
    size_t lead = 0;
    while (lead < n && data[2 + lead] == 0)
        ++lead;
    return static_cast<long>(n - lead);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024)
        return 0;
    std::vector<unsigned char> block(data, data + size);
    std::vector<unsigned char> pub(KESTRO_DH_MAX_PUBLIC_SIZE);
    const int32_t r = dhGen(block.data(), static_cast<int32_t>(size), pub.data());
    if (r < 0) {
        FUZZ_CHECK(r >= KESTRO_DH_SECRET_FAILED);
        return 0;
    }
    FUZZ_CHECK(r >= 64 && r <= KESTRO_DH_MAX_PUBLIC_SIZE);
    FUZZ_CHECK(r == PrimeSize(data, size));
    FUZZ_CHECK(pub[0] <= 0x80);
    return 0;
}

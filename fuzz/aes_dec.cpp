// aes_dec over any cipher text, key and IV, against OpenSSL's AES-128-CBC: the same plaintext
// when the padding is sound, -7 with the leading blocks written when it is not, and never a byte
// written past the cipher text's length.
//
// Input: one flags byte (bit 0: null IV, bit 1: null key), 16 key bytes, 16 IV bytes, then the
// cipher text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestro/kestro_crypt.h"
#include "support/fuzz_check.h"
#include "support/openssl_cbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 33 || size > 4096 + 33)
        return 0;
    const bool nullIv = data[0] & 1;
    const bool nullKey = data[0] & 2;
    const unsigned char* key = data + 1;
    unsigned char iv[16];
    std::memcpy(iv, data + 17, 16);
    if (nullIv)
        std::memset(iv, 0, sizeof iv);
    const size_t len = size - 33;
    // Exactly len bytes of its own, so that ASan sees any write past them.
    std::vector<unsigned char> in(data + 33, data + size);
    std::vector<unsigned char> out(len);

    const int32_t r = aes_dec(nullKey ? nullptr : key, nullIv ? nullptr : iv, in.data(),
                              static_cast<int32_t>(len), out.data());
    // A null key leaves the engine not ready, which is reported before an empty input.
    if (nullKey) {
        FUZZ_CHECK(r == KESTRO_CIPHER_NOT_READY);
        return 0;
    }
    if (len == 0) {
        FUZZ_CHECK(r == 0);
        return 0;
    }
    if (len % 16 != 0) {
        FUZZ_CHECK(r == KESTRO_CIPHER_BAD_INPUT);
        return 0;
    }
    std::vector<unsigned char> expected;
    if (kestro::fuzz::OpenSslCbc(false, true, key, iv, in.data(), len, expected)) {
        FUZZ_CHECK(r >= 0 && static_cast<size_t>(r) == expected.size());
        FUZZ_CHECK(std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    } else {
        FUZZ_CHECK(r == KESTRO_CIPHER_BAD_INPUT);
        FUZZ_CHECK(expected.size() == len - 16);
        FUZZ_CHECK(std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    }
    return 0;
}

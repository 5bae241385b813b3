// sChDec over any cipher text under a session key agreed once with an OpenSSL peer, against
// OpenSSL's AES-128-CBC under that key. An aes_dec or aes_enc under another key in between (bit 0
// and bit 1 of the first byte) must not disturb the channel: the session key is its own.
//
// Input: one flags byte, then the cipher text.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestro/kestro_crypt.h"
#include "support/dh_peer.h"
#include "support/fuzz_check.h"
#include "support/openssl_cbc.h"

namespace {

unsigned char sessionKey[16];
unsigned char sessionIv[16];

void AgreeOnce() {
    static const bool agreed = [] {
        kestro::fuzz::DhPeer peer;
        std::vector<unsigned char> block = peer.ParamBlock();
        unsigned char pub[KESTRO_DH_MAX_PUBLIC_SIZE];
        const int32_t n = dhGen(block.data(), static_cast<int32_t>(block.size()), pub);
        FUZZ_CHECK(n == 96);
        FUZZ_CHECK(peer.Session(pub, static_cast<size_t>(n), sessionKey, sessionIv));
        return true;
    }();
    (void)agreed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1025)
        return 0;
    AgreeOnce();
    const size_t len = size - 1;
    std::vector<unsigned char> in(data + 1, data + size);
    std::vector<unsigned char> out(len);

    if (data[0] & 3) {
        unsigned char other[16];
        for (size_t i = 0; i < sizeof other; ++i)
            other[i] = static_cast<unsigned char>(data[0] + i);
        std::vector<unsigned char> scratch(len + 16);
        if (data[0] & 1)
            aes_dec(other, other, in.data(), static_cast<int32_t>(len), scratch.data());
        else
            aes_enc(other, nullptr, in.data(), static_cast<int32_t>(len), scratch.data());
    }

    const int32_t r = sChDec(in.data(), static_cast<int32_t>(len), out.data());
    if (len == 0) {
        FUZZ_CHECK(r == 0);
        return 0;
    }
    if (len % 16 != 0) {
        FUZZ_CHECK(r == KESTRO_CIPHER_BAD_INPUT);
        return 0;
    }
    std::vector<unsigned char> expected;
    if (kestro::fuzz::OpenSslCbc(false, true, sessionKey, sessionIv, in.data(), len, expected)) {
        FUZZ_CHECK(r >= 0 && static_cast<size_t>(r) == expected.size());
    } else {
        FUZZ_CHECK(r == KESTRO_CIPHER_BAD_INPUT);
        FUZZ_CHECK(expected.size() == len - 16);
    }
    FUZZ_CHECK(std::memcmp(out.data(), expected.data(), expected.size()) == 0);
    return 0;
}

// The hardware and the portable path give the same bytes for every export on random inputs of
// every length 0..300.
#include <cstring>

#include "aes128.h"
#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

// Runs the same inputs through the hardware and the portable implementation and requires identical
// results, return values included. One helper forces a path, calls the exports into fresh buffers
// and hands everything back for a field-by-field comparison. The path switch outlives the call
// that sets it, so the tests put it back at their end. A separate test proves that forcing a path
// really changes the code that runs; without it, the comparison could pass by testing one path
// against itself.
struct Outputs {
    Bytes enc, dec, digest, key, iv;
    int32_t enc_n = 0, dec_n = 0;
};

Outputs compute(crypto_path path, const Bytes& key, const Bytes& iv, const Bytes& in,
                const Bytes& ct) {
    crypto_path_force(path);
    Outputs o;
    // Padding adds 1 to 16 bytes, so 16 input bytes need 32 here. The zero fill gives both runs
    // the same start, so bytes left unwritten compare equal.
    o.enc.assign(in.size() + 16, 0);
    o.dec.assign(ct.size() + 16, 0);
    o.digest.assign(20, 0);
    o.key.assign(16, 0);
    o.iv.assign(16, 0);
    o.enc_n =
        aes_enc(key.data(), iv.data(), in.data(), static_cast<int32_t>(in.size()), o.enc.data());
    o.dec_n =
        aes_dec(key.data(), iv.data(), ct.data(), static_cast<int32_t>(ct.size()), o.dec.data());
    mr_sha1_csum(in.data(), static_cast<uint32_t>(in.size()), o.digest.data());
    gen_aes_key(in.data(), static_cast<int32_t>(in.size()), o.key.data(), o.iv.data());
    return o;
}

TEST(PathComparison, SameBytesOnBothPathsForEveryLength) {
    if (!crypto_path_hardware_available()) {
        GTEST_SKIP() << "this processor has no AES-NI / SHA-NI";
    }
    RandomBytes rnd(22);
    for (size_t len = 0; len <= 300; len++) {
        // Even lengths are cut to whole blocks: 40 gives 32 random bytes, and anything below 16
        // gives an empty cipher text.
        Bytes key = rnd.bytes(16), iv = rnd.bytes(16), in = rnd.bytes(len);
        // Valid cipher text for half the lengths, random (mostly bad padding) for the rest.
        Bytes ct = len % 2 ? openssl_aes_cbc_encrypt(key, iv, in) : rnd.bytes(len / 16 * 16);
        Outputs hw = compute(CRYPTO_PATH_HARDWARE, key, iv, in, ct);
        Outputs sw = compute(CRYPTO_PATH_PORTABLE, key, iv, in, ct);
        ASSERT_EQ(hw.enc_n, sw.enc_n) << len;
        ASSERT_EQ(hw.enc, sw.enc) << len;
        ASSERT_EQ(hw.dec_n, sw.dec_n) << len;
        ASSERT_EQ(hw.dec, sw.dec) << len; // partial output on refusal included
        ASSERT_EQ(hw.digest, sw.digest) << len;
        ASSERT_EQ(hw.key, sw.key) << len;
        ASSERT_EQ(hw.iv, sw.iv) << len;
    }
    crypto_path_force(CRYPTO_PATH_HARDWARE);
}

TEST(PathComparison, ForcedPathsReallyDiffer) {
    if (!crypto_path_hardware_available()) {
        GTEST_SKIP() << "this processor has no AES-NI / SHA-NI";
    }
    aes128_schedule s;
    uint8_t key[16] = {1};
    crypto_path_force(CRYPTO_PATH_HARDWARE);
    EXPECT_EQ(crypto_path_active(), CRYPTO_PATH_HARDWARE);
    aes128_expand(&s, key);
    // The expanded schedule records which implementation made it, so this checks the code that ran
    // and not just the switch.
    EXPECT_EQ(s.form, static_cast<uint32_t>(AES128_FORM_AESNI));
    crypto_path_force(CRYPTO_PATH_PORTABLE);
    EXPECT_EQ(crypto_path_active(), CRYPTO_PATH_PORTABLE);
    aes128_expand(&s, key);
    EXPECT_EQ(s.form, static_cast<uint32_t>(AES128_FORM_PORTABLE));
    crypto_path_force(CRYPTO_PATH_HARDWARE);
}

} // namespace

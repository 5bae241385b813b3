// gen_aes_key recomputed with OpenSSL's SHA-1, on each path.
#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

class KeyDerivation : public PathTest {};
KESTRO_ON_EACH_PATH(KeyDerivation);

// The key is the first 16 bytes of SHA-1 of the input, and the IV the first 16 bytes of SHA-1 over
// the 4 digest bytes left over. hashed is separate from input because len_arg may select different
// bytes.
void expect_derivation(const Bytes& input, int32_t len_arg, const Bytes& hashed) {
    uint8_t key[16], iv[16];
    ASSERT_EQ(gen_aes_key(input.data(), len_arg, key, iv), 0);
    Bytes key_digest = openssl_sha1(hashed);
    Bytes iv_digest = openssl_sha1(Bytes(key_digest.begin() + 16, key_digest.end()));
    EXPECT_EQ(to_hex(key, 16), to_hex(key_digest.data(), 16)) << hashed.size() << " bytes";
    EXPECT_EQ(to_hex(iv, 16), to_hex(iv_digest.data(), 16)) << hashed.size() << " bytes";
}

TEST_P(KeyDerivation, MatchesOpenSsl) {
    RandomBytes rnd(13);
    // 26 bytes is what the token derives from: a 6-byte PIN and a 20-byte key.
    for (size_t len : {0, 1, 6, 20, 26, 55, 64, 100}) {
        Bytes in = rnd.bytes(len);
        expect_derivation(in, static_cast<int32_t>(len), in);
    }
}

TEST_P(KeyDerivation, NegativeLengthIsEmptyInput) {
    // The buffer holds 8 bytes, but the expected digest is that of no bytes.
    expect_derivation(Bytes(8, 1), -5, Bytes());
}

TEST_P(KeyDerivation, OneInputByteChangesKeyAndIv) {
    Bytes in(26, 'a');
    uint8_t k1[16], v1[16], k2[16], v2[16];
    gen_aes_key(in.data(), 26, k1, v1);
    in[25] ^= 1;
    gen_aes_key(in.data(), 26, k2, v2);
    EXPECT_NE(to_hex(k1, 16), to_hex(k2, 16));
    EXPECT_NE(to_hex(v1, 16), to_hex(v2, 16));
}

} // namespace

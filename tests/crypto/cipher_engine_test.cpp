// The process-wide engine's state machine and padding rules, through the internal operations.
#include <climits>
#include <cstring>

#include "cipher_engine.h"
#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

class CipherEngine : public PathTest {};
KESTRO_ON_EACH_PATH(CipherEngine);

const Bytes kKey = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = from_hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

// A set-up without a key leaves the engine refusing work in either direction and the output
// untouched. The refusal lasts until a set-up succeeds; no separate reset is needed.
TEST_P(CipherEngine, NullKeyRefusesUntilTheNextGoodSetup) {
    uint8_t in[16] = {1}, out[32];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(cipher_setup(CIPHER_ENCRYPT, nullptr, kIv.data()), KESTRO_CIPHER_NO_KEY);
    EXPECT_EQ(cipher_encrypt_padded(in, 16, out), KESTRO_CIPHER_NOT_READY);
    EXPECT_EQ(cipher_setup(CIPHER_DECRYPT, nullptr, nullptr), KESTRO_CIPHER_NO_KEY);
    EXPECT_EQ(cipher_decrypt_padded(in, 16, out), KESTRO_CIPHER_NOT_READY);
    for (uint8_t b : out) {
        ASSERT_EQ(b, 0xCC);
    }
    // The exports show the same refusal.
    EXPECT_EQ(aes_enc(nullptr, kIv.data(), in, 16, out), KESTRO_CIPHER_NOT_READY);
    // Through the exports a null key shows up as KESTRO_CIPHER_NOT_READY, the code of the refused
    // operation, and not as the KESTRO_CIPHER_NO_KEY that cipher_setup returns.
    EXPECT_EQ(aes_dec(nullptr, kIv.data(), in, 16, out), KESTRO_CIPHER_NOT_READY);

    EXPECT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
    EXPECT_EQ(cipher_encrypt_padded(in, 16, out), 32);
}

// The two mismatches have different codes: encrypting on a decrypting engine is "not ready",
// decrypting on an encrypting one is "wrong direction". Callers that compare codes depend on the
// difference.
TEST_P(CipherEngine, DirectionMismatch) {
    uint8_t in[32] = {0}, out[48];
    ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), kIv.data()), 0);
    EXPECT_EQ(cipher_encrypt_padded(in, 16, out), KESTRO_CIPHER_NOT_READY);
    ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
    EXPECT_EQ(cipher_decrypt_padded(in, 32, out), KESTRO_CIPHER_WRONG_DIRECTION);
    // Refusals leave the set-up alone.
    EXPECT_EQ(cipher_encrypt_padded(in, 16, out), 32);
}

// A null input or a length of zero or less gives 0 and writes nothing. Encryption thus makes no
// padding block for an empty message. The null IV in both set-ups is accepted.
TEST_P(CipherEngine, NothingToDo) {
    uint8_t in[16] = {0}, out[32];
    std::memset(out, 0xCC, sizeof out);
    ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), nullptr), 0);
    EXPECT_EQ(cipher_encrypt_padded(nullptr, 16, out), 0);
    EXPECT_EQ(cipher_encrypt_padded(in, 0, out), 0);
    EXPECT_EQ(cipher_encrypt_padded(in, -1, out), 0);
    ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), nullptr), 0);
    EXPECT_EQ(cipher_decrypt_padded(nullptr, 16, out), 0);
    EXPECT_EQ(cipher_decrypt_padded(in, 0, out), 0);
    // INT_MIN has no positive counterpart in an int, so the length has to be tested by its sign
    // before any arithmetic.
    EXPECT_EQ(cipher_decrypt_padded(in, INT_MIN, out), 0);
    for (uint8_t b : out) {
        ASSERT_EQ(b, 0xCC);
    }
}

TEST_P(CipherEngine, PaddingAddsABlockToWholeBlocks) {
    ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
    Bytes in(17, 0x5A);
    uint8_t out[32];
    EXPECT_EQ(cipher_encrypt_padded(in.data(), 15, out), 16);
    EXPECT_EQ(cipher_encrypt_padded(in.data(), 17, out), 32);
    // This call comes last because out is examined afterwards. 16 bytes already fill a block, so a
    // second one holding only padding follows.
    ASSERT_EQ(cipher_encrypt_padded(in.data(), 16, out), 32);
    // Decrypting without padding removal makes the added block visible: sixteen bytes of 0x10,
    // each giving the pad length 16.
    Bytes raw = openssl_aes_cbc_raw(kKey, kIv, Bytes(out, out + 32), false);
    EXPECT_EQ(to_hex(raw.data() + 16, 16), "10101010101010101010101010101010");
}

// Every call starts again from the IV of the last set-up, so equal inputs give equal outputs.
// Calls are separate messages: a long message cannot be fed in pieces, since the chain does not
// carry over and each piece gets its own padding.
TEST_P(CipherEngine, IvNeverAdvances) {
    Bytes in = RandomBytes(10).bytes(40);
    uint8_t a[48], b[48], pa[48], pb[48];
    ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
    ASSERT_EQ(cipher_encrypt_padded(in.data(), 40, a), 48);
    ASSERT_EQ(cipher_encrypt_padded(in.data(), 40, b), 48);
    EXPECT_EQ(0, std::memcmp(a, b, 48));
    ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), kIv.data()), 0);
    ASSERT_EQ(cipher_decrypt_padded(a, 48, pa), 40);
    ASSERT_EQ(cipher_decrypt_padded(a, 48, pb), 40);
    EXPECT_EQ(0, std::memcmp(pa, in.data(), 40));
    EXPECT_EQ(0, std::memcmp(pb, in.data(), 40));
}

TEST_P(CipherEngine, PurePaddingBlockDecryptsToNothing) {
    // Built with OpenSSL because cipher_encrypt_padded gives no block for an empty input. The
    // result 0 is a success here, the same value as for nothing to do.
    Bytes ct = openssl_aes_cbc_raw(kKey, kIv, Bytes(16, 16), true);
    uint8_t out[16];
    ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), kIv.data()), 0);
    EXPECT_EQ(cipher_decrypt_padded(ct.data(), 16, out), 0);
}

// Three blocks whose last one decrypts to the given tail: a refusal must leave exactly the first
// two blocks written.
TEST_P(CipherEngine, InvalidPaddingWritesAllButTheLastBlock) {
    // The last byte is the pad length and must be 1 to 16, so 0 and 17 are the nearest bad values.
    // In the tail 01 03 03 the length is 3 but the third byte from the end is 1. The last case
    // claims 16 with only the first byte wrong, so the check has to span the whole block.
    struct Case {
        const char* name;
        Bytes last;
    } cases[] = {
        {"last byte 0", Bytes(16, 0)},
        {"last byte 17", Bytes(16, 17)},
        {"last byte 255", Bytes(16, 255)},
        {"pad bytes differ", from_hex("00000000000000000000000000010303")},
        {"first of sixteen differs", from_hex("0f101010101010101010101010101010")},
    };
    RandomBytes rnd(11);
    for (const auto& c : cases) {
        Bytes plain = rnd.bytes(32);
        plain.insert(plain.end(), c.last.begin(), c.last.end());
        Bytes ct = openssl_aes_cbc_raw(kKey, kIv, plain, true);
        uint8_t out[48];
        std::memset(out, 0xCC, sizeof out);
        ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), kIv.data()), 0);
        EXPECT_EQ(cipher_decrypt_padded(ct.data(), 48, out), KESTRO_CIPHER_BAD_INPUT) << c.name;
        EXPECT_EQ(0, std::memcmp(out, plain.data(), 32)) << c.name;
        for (int i = 32; i < 48; i++) {
            EXPECT_EQ(out[i], 0xCC) << c.name << ": byte " << i;
        }
    }
    // A length that is not whole blocks writes nothing at all.
    uint8_t in[20] = {0}, out[20];
    std::memset(out, 0xCC, sizeof out);
    // The engine is still set up for decryption from the last round of the loop; the refused
    // paddings did not undo that.
    EXPECT_EQ(cipher_decrypt_padded(in, 20, out), KESTRO_CIPHER_BAD_INPUT);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0xCC);
    }
}

TEST_P(CipherEngine, EveryPadLengthRoundTrips) {
    RandomBytes rnd(12);
    for (int len = 1; len <= 64; len++) {
        Bytes in = rnd.bytes(static_cast<size_t>(len));
        // 80 bytes is the largest output in the loop: 64 bytes of input plus a full padding block.
        uint8_t ct[80], back[80];
        ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
        int32_t n = cipher_encrypt_padded(in.data(), len, ct);
        // The division rounds down, so 15 gives one block, and 16 gives two.
        ASSERT_EQ(n, 16 * (len / 16 + 1));
        // Both directions share one engine, so each round has to set it up again before changing
        // over.
        ASSERT_EQ(cipher_setup(CIPHER_DECRYPT, kKey.data(), kIv.data()), 0);
        ASSERT_EQ(cipher_decrypt_padded(ct, n, back), len);
        ASSERT_EQ(0, std::memcmp(back, in.data(), static_cast<size_t>(len)));
    }
}

TEST_P(CipherEngine, LengthWhoseOutputSizeOverflowsIsRefusedBeforeReading) {
    // The buffers hold only 16 bytes, so the refusal must come from the length alone, before any
    // data is read or written.
    uint8_t in[16] = {0}, out[16];
    ASSERT_EQ(cipher_setup(CIPHER_ENCRYPT, kKey.data(), kIv.data()), 0);
    // The output of 2^31 - 1 bytes would be 2^31 bytes, which the result cannot express.
    EXPECT_EQ(cipher_encrypt_padded(in, INT_MAX, out), KESTRO_CIPHER_BAD_INPUT);
    // INT_MAX - 15 is 2^31 - 16, a whole number of blocks, and the padding block brings it to
    // 2^31. It is the smallest length that overflows; one byte less still yields 2^31 - 16.
    EXPECT_EQ(cipher_encrypt_padded(in, INT_MAX - 15, out), KESTRO_CIPHER_BAD_INPUT);
}

} // namespace

// AES-128-CBC with padding through aes_enc / aes_dec: FIPS-197 and SP 800-38A vectors,
// Wycheproof, and OpenSSL on random keys, IVs and lengths, on each path.
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

class AesCbc : public PathTest {};
KESTRO_ON_EACH_PATH(AesCbc);

// Returns the cipher text cut to the length aes_enc reports. A result of 0 and a negative error
// both come back as an empty vector, so a caller that must tell them apart passes result.
Bytes encrypt(const Bytes& key, const uint8_t* iv, const Bytes& plain, int32_t* result = nullptr) {
    // Padding adds 1 to 16 bytes, so the output is the next multiple of 16 above the input: 46
    // gives 48, and 16 gives 32.
    Bytes out(plain.size() / 16 * 16 + 16);
    int32_t n =
        aes_enc(key.data(), iv, plain.data(), static_cast<int32_t>(plain.size()), out.data());
    if (result) {
        *result = n;
    }
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Returns the raw result of aes_dec and leaves in plain only the bytes it counts. After an error
// plain is empty, even though aes_dec may already have written the leading blocks.
int32_t decrypt(const Bytes& key, const uint8_t* iv, const Bytes& ct, Bytes& plain) {
    // Room for the whole cipher text is enough, because the plain text is at least one padding
    // byte shorter.
    plain.assign(ct.size(), 0);
    int32_t n = aes_dec(key.data(), iv, ct.data(), static_cast<int32_t>(ct.size()), plain.data());
    plain.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// With a zero IV the first CBC block is the bare AES encryption of the plain block, so
// single-block vectors can be checked through the padded interface. The second block of the 32 is
// padding, which the vectors do not cover.
TEST_P(AesCbc, Fips197BlocksAsFirstCbcBlockUnderZeroIv) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& c : cases) {
        Bytes key = from_hex(c.key), plain = from_hex(c.plain);
        Bytes ct = encrypt(key, nullptr, plain);
        ASSERT_EQ(ct.size(), 32u);
        EXPECT_EQ(to_hex(ct.data(), 16), c.cipher);
        Bytes back;
        EXPECT_EQ(decrypt(key, nullptr, ct, back), 16);
        EXPECT_EQ(back, plain);
    }
}

TEST_P(AesCbc, Sp800_38aChain) {
    Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Bytes ct = encrypt(key, iv.data(), plain);
    // 64 bytes of input are four whole blocks, so a fifth block of padding follows. The published
    // chain has no padding, hence the comparison of the first 64 bytes only.
    ASSERT_EQ(ct.size(), 80u);
    EXPECT_EQ(to_hex(ct.data(), 64),
              "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    Bytes back;
    EXPECT_EQ(decrypt(key, iv.data(), ct, back), 64);
    EXPECT_EQ(back, plain);
}

TEST_P(AesCbc, Wycheproof128BitKeys) {
    const auto path = testdata_dir() / "wycheproof" / "aes_cbc_pkcs5_test.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot read the public vectors " << path;
    auto doc = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        if (group["keySize"] != 128) {
            continue;
        }
        for (const auto& t : group["tests"]) {
            Bytes key = from_hex(t["key"]), iv = from_hex(t["iv"]);
            Bytes msg = from_hex(t["msg"]), ct = from_hex(t["ct"]);
            Bytes back;
            int32_t n = decrypt(key, iv.data(), ct, back);
            if (t["result"] == "valid") {
                EXPECT_EQ(n, static_cast<int32_t>(msg.size())) << "tcId " << t["tcId"];
                EXPECT_EQ(back, msg) << "tcId " << t["tcId"];
                int32_t written = -1;
                Bytes ours = encrypt(key, iv.data(), msg, &written);
                if (msg.empty()) {
                    // Deliberately unlike PKCS #7: an empty input gives 0 and no block.
                    EXPECT_EQ(written, 0) << "tcId " << t["tcId"];
                } else {
                    EXPECT_EQ(ours, ct) << "tcId " << t["tcId"];
                }
            } else if (ct.empty()) {
                // Deliberately unlike PKCS #7: an empty cipher text is nothing to do, not an error.
                EXPECT_EQ(n, 0) << "tcId " << t["tcId"];
            } else {
                EXPECT_EQ(n, KESTRO_CIPHER_BAD_INPUT) << "tcId " << t["tcId"];
            }
            checked++;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_P(AesCbc, MatchesOpenSslOnRandomLengths) {
    RandomBytes rnd(5);
    // Lengths up to 300 meet every remainder modulo 16 many times over and reach 19 output blocks,
    // so code that handles several blocks at once is compared along with its leftover blocks.
    for (size_t len = 0; len <= 300; len++) {
        Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(len);
        int32_t written = -1;
        Bytes ours = encrypt(key, iv.data(), plain, &written);
        if (len == 0) {
            EXPECT_EQ(written, 0);
            continue;
        }
        Bytes theirs = openssl_aes_cbc_encrypt(key, iv, plain);
        ASSERT_EQ(ours, theirs) << "length " << len;
        Bytes back;
        // Decrypts what OpenSSL produced, so an error shared by both directions of this library
        // could not cancel itself out.
        ASSERT_EQ(decrypt(key, iv.data(), theirs, back), static_cast<int32_t>(len));
        ASSERT_EQ(back, plain) << "length " << len;
    }
}

// Whole blocks grow by a full block, 48 to 64 and 16 to 32, while other lengths are only filled
// up: 136 to 144 takes 8 padding bytes. Buffers for records must be sized by this rule.
TEST_P(AesCbc, OutputSizesOfTheTokenRecords) {
    Bytes key(16, 7);
    for (auto [len, expect] : {std::pair{46, 48}, {136, 144}, {48, 64}, {15, 16}, {16, 32}}) {
        Bytes plain(static_cast<size_t>(len), 0x42);
        Bytes ct = encrypt(key, nullptr, plain);
        EXPECT_EQ(ct.size(), static_cast<size_t>(expect)) << "length " << len;
        Bytes back;
        EXPECT_EQ(decrypt(key, nullptr, ct, back), len);
    }
}

TEST_P(AesCbc, NullIvIsAllZeroIv) {
    Bytes key = RandomBytes(6).bytes(16), zero(16, 0), plain(46, 0x11);
    EXPECT_EQ(encrypt(key, nullptr, plain), encrypt(key, zero.data(), plain));
}

// A wrong key turns the last block into random-looking bytes, and a final byte of 1 alone makes
// valid padding, about once in 256 keys. A successful result is therefore no proof of the right
// key.
TEST_P(AesCbc, WrongKeyUsuallyFailsAfterWritingAllButTheLastBlock) {
    RandomBytes rnd(7);
    Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(46);
    Bytes ct = encrypt(key, iv.data(), plain);
    int refused = 0;
    for (int i = 0; i < 64; i++) {
        Bytes other = rnd.bytes(16);
        uint8_t out[48];
        std::memset(out, 0xEE, sizeof out);
        int32_t n = aes_dec(other.data(), iv.data(), ct.data(), 48, out);
        if (n == KESTRO_CIPHER_BAD_INPUT) {
            refused++;
            // OpenSSL decrypts the same blocks without looking at the padding, which gives the
            // bytes that should be in out despite the error. A caller must not take a filled
            // buffer for success.
            Bytes raw = openssl_aes_cbc_raw(other, iv, ct, false);
            EXPECT_TRUE(std::equal(out, out + 32, raw.begin())) << "first blocks not written";
            for (int b = 32; b < 48; b++) {
                EXPECT_EQ(out[b], 0xEE) << "byte " << b << " of the last block written";
            }
        } else {
            // An accepted result has lost 1 to 16 padding bytes out of 48, which leaves 32 to 47.
            EXPECT_GE(n, 32);
            EXPECT_LE(n, 47);
        }
    }
    // Nearly all 64 keys should be refused; the bound of 48 leaves ample room for chance
    // acceptances.
    EXPECT_GT(refused, 48);
}

// Each block is combined with the cipher block before it, which writing in place has already
// overwritten, so the decryption must keep a copy. Here 100 bytes travel as 112.
TEST_P(AesCbc, InPlaceDecryption) {
    RandomBytes rnd(8);
    Bytes key = rnd.bytes(16), iv = rnd.bytes(16), plain = rnd.bytes(100);
    Bytes buf = encrypt(key, iv.data(), plain);
    int32_t n =
        aes_dec(key.data(), iv.data(), buf.data(), static_cast<int32_t>(buf.size()), buf.data());
    ASSERT_EQ(n, 100);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
}

TEST_P(AesCbc, RandomCipherTextsNeverOverrun) {
    RandomBytes rnd(9);
    // Only about one length in sixteen is a whole number of blocks, so many rounds are needed for
    // the padding check to be reached often.
    for (int i = 0; i < 2000; i++) {
        size_t len = rnd.below(200);
        Bytes key = rnd.bytes(16), ct = rnd.bytes(len);
        // Exactly len bytes, so the sanitizer build sees any write past them.
        std::vector<uint8_t> out(len);
        // For length 0 both pointers are null, so the call must return before it touches either of
        // them.
        int32_t n = aes_dec(key.data(), nullptr, len ? ct.data() : nullptr,
                            static_cast<int32_t>(len), len ? out.data() : nullptr);
        if (len == 0) {
            EXPECT_EQ(n, 0);
        } else if (len % 16 != 0) {
            EXPECT_EQ(n, KESTRO_CIPHER_BAD_INPUT);
        } else {
            // A random last block may pass as padding by chance, so both outcomes are allowed;
            // with 32 bytes an accepted result lies between 16 and 31.
            EXPECT_TRUE(n == KESTRO_CIPHER_BAD_INPUT ||
                        (n >= static_cast<int32_t>(len) - 16 && n < static_cast<int32_t>(len)))
                << n;
        }
    }
}

} // namespace

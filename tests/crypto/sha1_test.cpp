// SHA-1 against FIPS 180-4 / NIST vectors and OpenSSL, through mr_sha1_csum and the streaming
// context, on each path.
#include <cstring>
#include <string>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "path_fixture.h"
#include "sha1.h"

using namespace kestro::test;

namespace {

// Compares SHA-1 digests with published values and with OpenSSL, for one-shot calls and for a
// context fed in pieces, on each crypto path. Digests are compared as hex text, so a failure
// prints readable values. The input lengths sit around the 64-byte block boundary, where padding
// and buffering change course.
class Sha1 : public PathTest {};
KESTRO_ON_EACH_PATH(Sha1);

std::string csum_hex(const Bytes& in) {
    uint8_t d[20];
    mr_sha1_csum(in.data(), static_cast<uint32_t>(in.size()), d);
    return to_hex(d, sizeof d);
}

Bytes ascii(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

TEST_P(Sha1, PublishedVectors) {
    struct Case {
        Bytes msg;
        const char* digest;
    } cases[] = {
        {ascii(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {ascii("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits the first block.
        {ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {ascii("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
               "klmnopqrlmnopqrsmnopqrstnopqrstu"),
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csum_hex(c.msg), c.digest) << "length " << c.msg.size();
    }
}

TEST_P(Sha1, FinalBlockShapesMatchOpenSsl) {
    RandomBytes rnd(1);
    // Padding needs nine bytes, 0x80 and an 8-byte length: 55 + 9 fills one block exactly, while
    // 56 spills into a second. 119 and 120 repeat this one block later.
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
        Bytes msg = rnd.bytes(len);
        EXPECT_EQ(csum_hex(msg), to_hex(openssl_sha1(msg))) << "length " << len;
    }
}

TEST_P(Sha1, PiecesEqualOneShot) {
    RandomBytes rnd(2);
    Bytes msg = rnd.bytes(777);
    std::string whole = csum_hex(msg);
    // 63 and 65 make the block boundary drift through the pieces, 64 keeps them aligned, and 200
    // spans several blocks per call. The last piece is shorter where the size does not divide 777:
    // 200 leaves 177.
    for (size_t piece : {1, 3, 63, 64, 65, 200}) {
        sha1_ctx ctx;
        sha1_start(&ctx);
        for (size_t at = 0; at < msg.size(); at += piece) {
            sha1_add(&ctx, msg.data() + at, std::min(piece, msg.size() - at));
        }
        uint8_t d[20];
        sha1_finish(&ctx, d);
        EXPECT_EQ(to_hex(d, 20), whole) << "pieces of " << piece;
    }
}

TEST_P(Sha1, EmptyInputIsNotReadAndDigestIsExactly20Bytes) {
    uint8_t out[32];
    std::memset(out, 0xA5, sizeof out);
    mr_sha1_csum(nullptr, 0, out);
    EXPECT_EQ(to_hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    Bytes record = RandomBytes(3).bytes(26);
    // Filled again so that the first call's digest cannot pass for the second's, and the 12 bytes
    // after the digest are known guards.
    std::memset(out, 0xA5, sizeof out);
    mr_sha1_csum(record.data(), 26, out);
    EXPECT_EQ(to_hex(out, 20), to_hex(openssl_sha1(record)));
    for (size_t i = 20; i < sizeof out; i++) {
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " written";
    }
}

} // namespace

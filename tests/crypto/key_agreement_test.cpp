// dhGen and the secure channel of the shipped libKestroCryptDH, against a peer written with
// OpenSSL.
#include <cstring>

#include "crypto_test_support.h"
#include "dh_peer.h"
#include "kestro/kestro_crypt.h"

using namespace kestro::test;

namespace {

// The return code of dhGen with its output buffer: a positive result is the length of pub, and a
// negative one is an error code.
struct Agreed {
    int32_t result;
    Bytes pub;
};

Agreed agree(const Bytes& block) {
    // The 0xCC fill shows whether dhGen wrote anything. After a failure pub keeps its full size,
    // so tests can compare it with 256 untouched bytes; after a success it is cut to the public
    // value.
    Agreed a{0, Bytes(KESTRO_DH_MAX_PUBLIC_SIZE, 0xCC)};
    a.result = dhGen(block.data(), static_cast<int32_t>(block.size()), a.pub.data());
    if (a.result > 0) {
        a.pub.resize(static_cast<size_t>(a.result));
    }
    return a;
}

Bytes channel_encrypt(const Bytes& plain) {
    // Room for the padded text, which is always longer than the plain text: 136 bytes need 128 +
    // 16 = 144, and 16 bytes need 32.
    Bytes out(plain.size() / 16 * 16 + 16);
    int32_t n = sChEnc(plain.data(), static_cast<int32_t>(plain.size()), out.data());
    // A refused encryption comes back as an empty vector.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The session key is the first 16 bytes of the shared secret and the IV the next 16, so the secret
// must have at least 32 bytes. Its leading zeros are already gone, because shared_secret returns
// the minimal form.
Bytes session_key(const Bytes& secret) {
    return Bytes(secret.begin(), secret.begin() + 16);
}
Bytes session_iv(const Bytes& secret) {
    return Bytes(secret.begin() + 16, secret.begin() + 32);
}

class KeyAgreement : public ::testing::TestWithParam<Group> {};

INSTANTIATE_TEST_SUITE_P(Groups, KeyAgreement,
                         ::testing::Values(Group::Bits512, Group::Bits768, Group::Bits1024,
                                           Group::Bits2048),
                         [](const auto& info) {
                             // The suffix is the size of P in bytes, so the 512-bit group runs as
                             // P64.
                             switch (info.param) {
                             case Group::Bits512:
                                 return "P64";
                             case Group::Bits768:
                                 return "P96";
                             case Group::Bits1024:
                                 return "P128";
                             default:
                                 return "P256";
                             }
                         });

// Checks both directions: what the library encrypts is opened with OpenSSL under the peer's
// secret, and what OpenSSL encrypts under it is opened by the library.
TEST_P(KeyAgreement, PeerReadsTheRequestAndTheTokenReadsTheReply) {
    DhPeer server(group_prime(GetParam()));
    size_t m = server.modulus_size();
    Agreed a = agree(server.parameter_block());
    // The public value has exactly as many bytes as P.
    ASSERT_EQ(a.result, static_cast<int32_t>(m));
    EXPECT_LE(a.pub[0], 0x80);
    Bytes secret = server.shared_secret(a.pub);

    Bytes request = RandomBytes(16).bytes(136);
    Bytes ct = channel_encrypt(request);
    ASSERT_EQ(ct.size(), 144u);
    auto opened = openssl_aes_cbc_decrypt(session_key(secret), session_iv(secret), ct);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, request);

    Bytes reply = RandomBytes(17).bytes(75);
    Bytes sealed = openssl_aes_cbc_encrypt(session_key(secret), session_iv(secret), reply);
    Bytes back(sealed.size());
    // The 75-byte reply is sealed into 80 bytes; sChDec returns the length without the padding.
    ASSERT_EQ(sChDec(sealed.data(), static_cast<int32_t>(sealed.size()), back.data()), 75);
    back.resize(75);
    EXPECT_EQ(back, reply);
}

TEST(KeyAgreementBlock, LeadingZerosOfPDoNotCountAndTrailingBytesAreIgnored) {
    DhPeer server(group_prime(Group::Bits512));
    // P is sent as 67 bytes, three of them zero, yet the result below is 64: the size is taken
    // from the significant bytes.
    Bytes block = server.parameter_block(3);
    Bytes junk = RandomBytes(18).bytes(100);
    block.insert(block.end(), junk.begin(), junk.end());
    Agreed a = agree(block);
    ASSERT_EQ(a.result, 64);
    Bytes secret = server.shared_secret(a.pub);
    Bytes request(136, 'r');
    auto opened =
        openssl_aes_cbc_decrypt(session_key(secret), session_iv(secret), channel_encrypt(request));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, request);
}

TEST(KeyAgreementBlock, ModulusOutsideSixtyFourTo256BytesIsRefused) {
    Bytes two = {2};
    struct Case {
        const char* name;
        Bytes p;
    } cases[] = {
        {"63 bytes", Bytes(63, 0xFF)},
        {"63 significant bytes after a zero",
         [] {
             Bytes p(64, 0xFF);
             // 64 bytes on the wire but 63 significant ones, so it is refused like the plain
             // 63-byte case.
             p[0] = 0;
             return p;
         }()},
        {"257 bytes", Bytes(257, 0xFF)},
        {"one byte", Bytes(1, 0xFB)},
    };
    for (const auto& c : cases) {
        Agreed a = agree(dh_block(c.p, two, two));
        EXPECT_EQ(a.result, KESTRO_DH_BAD_PRIME_SIZE) << c.name;
        EXPECT_EQ(a.pub, Bytes(256, 0xCC)) << c.name << ": output written";
    }
}

TEST(KeyAgreementBlock, TruncatedBlocksAreUnparsable) {
    DhPeer server(group_prime(Group::Bits512));
    Bytes block = server.parameter_block();
    // Cuts inside LP, P, LG, G (one byte), LY and GY.
    size_t lg_at = 2 + 64, ly_at = lg_at + 3;
    for (size_t cut : {size_t{1}, size_t{2}, size_t{40}, lg_at, lg_at + 1, lg_at + 2, ly_at + 1,
                       ly_at + 2, block.size() - 1}) {
        Bytes part(block.begin(), block.begin() + static_cast<long>(cut));
        Agreed a = agree(part);
        EXPECT_EQ(a.result, KESTRO_DH_BAD_PARAMS) << "cut at " << cut;
        EXPECT_EQ(a.pub, Bytes(256, 0xCC));
    }
    uint8_t pub[256];
    // A null pointer, a zero length and a negative length get the same code as a block that ends
    // too early.
    EXPECT_EQ(dhGen(nullptr, 10, pub), KESTRO_DH_BAD_PARAMS);
    EXPECT_EQ(dhGen(block.data(), 0, pub), KESTRO_DH_BAD_PARAMS);
    EXPECT_EQ(dhGen(block.data(), -1, pub), KESTRO_DH_BAD_PARAMS);
}

// GY outside [2, P - 2] is refused when the shared secret is computed, after P's size.
TEST(KeyAgreementBlock, ServerPublicValueOutOfRangeFailsTheSharedSecret) {
    DhPeer server(group_prime(Group::Bits512));
    // Starts from a completed agreement, so the cipher text taken next depends on a real session
    // that the failures below must not disturb.
    ASSERT_EQ(agree(server.parameter_block()).result, 64);
    Bytes request(136, 's');
    Bytes before = channel_encrypt(request);

    Bytes p = bn_bytes(group_prime(Group::Bits512).get());
    Bytes p_minus_1 = p;
    // P is odd, so its last byte is not zero and the subtraction needs no borrow.
    p_minus_1.back() -= 1;
    struct Case {
        const char* name;
        Bytes gy;
    } cases[] = {{"GY empty (0)", {}}, {"GY 1", {1}}, {"GY P - 1", p_minus_1}, {"GY P", p}};
    for (const auto& c : cases) {
        // P and G are acceptable here, so only GY can cause the refusal.
        Agreed a = agree(dh_block(p, {2}, c.gy));
        EXPECT_EQ(a.result, KESTRO_DH_SECRET_FAILED) << c.name;
        EXPECT_EQ(a.pub, Bytes(256, 0xCC)) << c.name << ": output written";
    }
    // P and GY are both bad, and the size code shows that P is judged first.
    EXPECT_EQ(agree(dh_block(Bytes(63, 0xFF), {2}, {1})).result, KESTRO_DH_BAD_PRIME_SIZE);
    // Equal cipher text for the same request means the key and IV have not changed.
    EXPECT_EQ(channel_encrypt(request), before);
}

TEST(KeyAgreementBlock, EvenModulusFailsToMakeAPublicValue) {
    Bytes p(64, 0xFF);
    // The last byte makes the modulus even while its size stays at an accepted 64 bytes, so the
    // failure comes after the size check.
    p[63] = 0xFE;
    Agreed a = agree(dh_block(p, {2}, {2}));
    EXPECT_EQ(a.result, KESTRO_DH_PUBLIC_FAILED);
    EXPECT_EQ(a.pub, Bytes(256, 0xCC));
}

TEST(KeyAgreementSession, FailedAgreementKeepsTheSessionAndANewOneReplacesIt) {
    DhPeer server(group_prime(Group::Bits512));
    Bytes block = server.parameter_block();
    ASSERT_EQ(agree(block).result, 64);
    Bytes request(136, 'q');
    Bytes before = channel_encrypt(request);

    // Three failures at different points: the size of P, parsing a block cut at 30 bytes, and
    // making the public value. None may touch the session.
    EXPECT_EQ(agree(dh_block(Bytes(63, 0xFF), {2}, {2})).result, KESTRO_DH_BAD_PRIME_SIZE);
    EXPECT_EQ(agree(Bytes(block.begin(), block.begin() + 30)).result, KESTRO_DH_BAD_PARAMS);
    Bytes even(64, 0xFF);
    even[63] = 0xFE;
    EXPECT_EQ(agree(dh_block(even, {2}, {2})).result, KESTRO_DH_PUBLIC_FAILED);
    EXPECT_EQ(channel_encrypt(request), before);

    // Same block, new private value: the old cipher text no longer opens as it was.
    ASSERT_EQ(agree(block).result, 64);
    EXPECT_NE(channel_encrypt(request), before);
    Bytes back(before.size());
    int32_t n = sChDec(before.data(), static_cast<int32_t>(before.size()), back.data());
    // Under the new key the old text may be refused or may decrypt to other bytes; both are
    // accepted, but getting the request back is not.
    EXPECT_TRUE(n != 136 || !std::equal(request.begin(), request.end(), back.begin()));
}

// Many agreements over the small group: every public value starts at most with 0x80, both 0x80
// and 0x00 occur, and a shared secret shorter than P still keys the channel from its own first
// bytes.
TEST(KeyAgreementSession, PublicValueFirstByteAndShortSecrets) {
    DhPeer server(group_prime(Group::Bits512));
    Bytes block = server.parameter_block();
    Bytes probe(16, 'p');
    bool seen_80 = false, seen_00 = false, seen_short = false;
    // Stops as soon as all three cases have been seen; 20000 only bounds the search. P starts with
    // 0xC9, so a secret with a zero top byte turns up about once in 201 agreements.
    for (int i = 0; i < 20000 && !(seen_80 && seen_00 && seen_short); i++) {
        Agreed a = agree(block);
        ASSERT_EQ(a.result, 64);
        ASSERT_LE(a.pub[0], 0x80) << "call " << i;
        seen_80 |= a.pub[0] == 0x80;
        seen_00 |= a.pub[0] == 0x00;
        Bytes secret = server.shared_secret(a.pub);
        if (secret.size() < 64) {
            seen_short = true;
            // With a short secret, key and IV start at its first nonzero byte. Padding the secret
            // back to 64 bytes would shift both and give different cipher text.
            ASSERT_EQ(channel_encrypt(probe),
                      openssl_aes_cbc_encrypt(session_key(secret), session_iv(secret), probe));
        }
    }
    EXPECT_TRUE(seen_80);
    EXPECT_TRUE(seen_00);
    EXPECT_TRUE(seen_short);
}

// Random and half-structured parameter blocks: any result is a defined code, never a crash (the
// sanitizer build watches every read).
TEST(KeyAgreementBlock, RandomBlocksNeverCrash) {
    RandomBytes rnd(19);
    for (int i = 0; i < 300; i++) {
        Bytes block;
        if (i % 3 != 0) {
            // below(600) gives 0 to 599, so empty blocks occur too.
            block = rnd.bytes(rnd.below(600));
        } else {
            Bytes p = rnd.bytes(rnd.below(300)), g = rnd.bytes(rnd.below(4)),
                  gy = rnd.bytes(rnd.below(300));
            if (!p.empty()) {
                // An odd modulus lets a block of fitting size get past the step that refuses even
                // ones.
                p[p.size() - 1] |= 1;
            }
            block = dh_block(p, g, gy);
            // Cuts off 0 to 2 bytes. The three length prefixes alone take 6, so the size cannot
            // wrap below zero.
            block.resize(block.size() - rnd.below(3));
        }
        // Exactly the block's bytes, so a read past the end is seen.
        std::vector<uint8_t> exact(block.begin(), block.end());
        uint8_t pub[256];
        int32_t r =
            dhGen(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()), pub);
        // A result is either one of the four error codes, -4 to -1, or a public value's length
        // from 64 to 256.
        EXPECT_TRUE((r >= -4 && r <= -1) || (r >= 64 && r <= 256)) << r;
    }
}

} // namespace

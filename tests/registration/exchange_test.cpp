// The exchange against a scripted server on a socket pair: the server speaks the key agreement
// and the channel with OpenSSL, and misbehaves in every way the client must survive. No row
// may crash, hang or leave anything in the store unless the reply was a whole success.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "kestro/agent/registration_exchange.h"
#include "kestro/agent/registration_protocol.h"
#include "scripted_server.h"
#include "test_support.h"

namespace registration_test {
namespace {

using kestro::agent::kHandshakeFailed;
using kestro::agent::kReplyFailed;

const std::string kEnvInfo = "TESTLABEL   1006002013041";
const std::string kEnv = kEnvInfo + "6";
const std::string kSeedHex = "0123456789ABCDEF00112233445566778899AABB";
const Bytes kSeed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11,
                     0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

Bytes Request() {
    unsigned char out[kestro::agent::kRequestSize];
    kestro::agent::BuildRegistrationRequest("alice", "7Q2M9X4K1P", {2013, 4, 16, 14, 5, 9, 0}, out);
    return Bytes(out, out + sizeof out);
}

// A parameter block with P of `primeBytes` bytes (all 0xFF: odd, not a prime, but dhGen
// refuses it on its size first), G 2, GY 2.
Bytes BlockWithPrimeOf(std::size_t primeBytes) {
    // Sized once and filled in place (growing a 2-byte vector trips a false -Warray-bounds in
    // GCC 12).
    const Bytes rest = {0, 1, 2, 0, 1, 2};
    Bytes block(2 + primeBytes + rest.size(), 0xFF);
    block[0] = static_cast<unsigned char>(primeBytes >> 8);
    block[1] = static_cast<unsigned char>(primeBytes);
    std::copy(rest.begin(), rest.end(), block.end() - static_cast<std::ptrdiff_t>(rest.size()));
    return block;
}

class RegistrationExchange : public ::testing::Test {
  protected:
    kestro::agent::RegistrationOutcome Run(ServerScript script, unsigned minPrimeBits = 512,
                                           unsigned frameMilliseconds = 0) {
        PairServer server(std::move(script));
        kestro::agent::SocketStream stream(server.ClientFd(), frameMilliseconds);
        const Bytes request = Request();
        kestro::agent::RegistrationOutcome outcome =
            kestro::agent::RunRegistrationExchange(stream, request.data(), minPrimeBits);
        seen_ = server.Finish();
        return outcome;
    }
    static bool StoreEmpty() {
        return StoreValue("SharedKey").empty() && StoreValue("EnvInfo").empty();
    }
    kestro::testing::UserHome home_;
    ServerSeen seen_;
};

TEST_F(RegistrationExchange, WholeSuccessStoresSeedAndEnvInfo) {
    ServerScript script;
    script.reply = SuccessReply(kSeedHex, kEnv);
    const auto outcome = Run(script);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.errorCode.empty());
    EXPECT_TRUE(outcome.errorDesc.empty());
    // The server (OpenSSL) read exactly the request, under the key it agreed with dhGen.
    EXPECT_EQ(seen_.publicValue.size(), 96u);
    EXPECT_LE(seen_.publicValue[0], 0x80);
    ASSERT_TRUE(seen_.decrypted);
    EXPECT_EQ(seen_.request, Request());
    EXPECT_EQ(StoredSeed(), kSeed);
    EXPECT_EQ(StoreValue("EnvInfo"), Bytes(kEnv.begin(), kEnv.end()));
    // SharedKey is kept protected, never as the plain seed.
    EXPECT_NE(StoreValue("SharedKey").size(), 20u);
}

TEST_F(RegistrationExchange, FramesInOneBytePiecesAreReassembled) {
    ServerScript script;
    script.reply = SuccessReply(kSeedHex, kEnv);
    script.piece = 1;
    EXPECT_EQ(Run(script).result, 0);
    EXPECT_EQ(StoredSeed(), kSeed);
}

TEST_F(RegistrationExchange, LowerCaseSeedLettersDecodeAsZero) {
    ServerScript script;
    script.reply = SuccessReply("0123456789abcdef00112233445566778899aabb", kEnv);
    EXPECT_EQ(Run(script).result, 0);
    EXPECT_EQ(StoredSeed(), Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0x00, 0x00, 0x00, 0x11,
                                   0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x00}));
}

TEST_F(RegistrationExchange, ServerErrorGivesItsOwnCodeAndText) {
    ServerScript script;
    script.reply = FailureReply("PB0101", "unknown user or wrong authorization code");
    const auto outcome = Run(script);
    EXPECT_EQ(outcome.result, -404);
    EXPECT_EQ(outcome.errorCode, "PB0101");
    EXPECT_EQ(outcome.errorDesc, "unknown user or wrong authorization code");
    EXPECT_TRUE(StoreEmpty());
}

TEST_F(RegistrationExchange, GoodReplyThatCannotBeStoredIsNoSuccess) {
    // The per-user directory lies below a plain file: no store can be made there, even as root.
    const std::filesystem::path blocker = home_.Scratch() / "not-a-directory";
    std::ofstream(blocker) << "x";
    setenv("KESTRO_HOME", (blocker / "home").c_str(), 1);
    ServerScript script;
    script.reply = SuccessReply(kSeedHex, kEnv);
    const auto outcome = Run(script);
    EXPECT_EQ(outcome.result, -130);
    EXPECT_EQ(outcome.errorCode, "QMT130");
    EXPECT_EQ(outcome.errorDesc, "Token store could not be written");
    EXPECT_TRUE(StoreEmpty());
}

TEST_F(RegistrationExchange, HostileServersEndWithQmt102AndStoreNothing) {
    Bytes garbage(150);
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<unsigned char>(i * 31 + 7);
    Bytes longReply = SuccessReply(kSeedHex, kEnv);
    longReply.resize(176, ' ');
    const Bytes success = SuccessReply(kSeedHex, kEnv);
    const Bytes shortSuccess(success.begin(), success.end() - 1);
    const Bytes shortFailure(93, ' ');

    struct Row {
        const char* name;
        ServerScript script;
        const kestro::agent::RegistrationResult& expected;
    };
    auto frame1 = [](Bytes raw) {
        ServerScript s;
        s.frame1Raw = std::move(raw);
        return s;
    };
    auto frame4 = [](Bytes raw, std::size_t piece = 0) {
        ServerScript s;
        s.frame4Raw = std::move(raw);
        s.piece = piece;
        return s;
    };
    auto reply = [](Bytes plain) {
        ServerScript s;
        s.reply = std::move(plain);
        return s;
    };
    const Row rows[] = {
        {"closed before frame 1", frame1({}), kHandshakeFailed},
        {"closed inside the header of frame 1", frame1({0, 0}), kHandshakeFailed},
        {"closed inside frame 1", frame1(FrameHeader(200, Bytes(50, 1))), kHandshakeFailed},
        {"closed inside frame 1, one byte at a time",
         [&] {
             ServerScript s = frame1(FrameHeader(200, Bytes(50, 1)));
             s.piece = 1;
             return s;
         }(),
         kHandshakeFailed},
        {"frame 1 over 1024 bytes", frame1(Frame(Bytes(1025, 1))), kHandshakeFailed},
        {"frame 1 announcing 4 GiB", frame1(FrameHeader(0xFFFFFFFFu)), kHandshakeFailed},
        {"empty frame 1 (dhGen -1)", frame1(Frame({})), kHandshakeFailed},
        {"prime of 63 bytes (dhGen -2)", frame1(Frame(BlockWithPrimeOf(63))), kHandshakeFailed},
        {"prime of 257 bytes (dhGen -2)", frame1(Frame(BlockWithPrimeOf(257))), kHandshakeFailed},
        {"closed before frame 4", frame4({}), kReplyFailed},
        {"closed inside frame 4", frame4(FrameHeader(160, Bytes(32, 1))), kReplyFailed},
        {"closed inside frame 4, one byte at a time", frame4(FrameHeader(160, Bytes(32, 1)), 1),
         kReplyFailed},
        {"frame 4 over 1024 bytes", frame4(Frame(Bytes(1025, 1))), kReplyFailed},
        {"empty frame 4", frame4(Frame({})), kReplyFailed},
        {"cipher text of no whole block count", frame4(Frame(garbage)), kReplyFailed},
        {"cipher text of one stray byte", frame4(Frame({0x42})), kReplyFailed},
        {"reply that decrypts to nothing", reply({}), kReplyFailed},
        {"reply over 160 bytes", reply(longReply), kReplyFailed},
        {"success reply of 159 bytes", reply(shortSuccess), kReplyFailed},
        {"failure reply of 93 bytes", reply(shortFailure), kReplyFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto outcome = Run(row.script);
        EXPECT_EQ(outcome.result, -102);
        EXPECT_EQ(outcome.errorCode, "QMT102");
        EXPECT_EQ(outcome.errorDesc, row.expected.description);
        EXPECT_TRUE(StoreEmpty());
    }
}

// One byte of the encrypted reply changed on the way, in each of its 11 cipher blocks: CBC
// garbles the plaintext block it lies in and changes the same byte of the next one. The token
// either refuses the reply (a garbled seed character is not hexadecimal, a changed result code
// is the server's refusal, a broken padding does not decrypt) or, where neither block holds a
// field it reads, registers the very seed and EnvInfo the server sent. It never stores another.
TEST_F(RegistrationExchange, AReplyChangedOnTheWayIsRefusedOrHarmless) {
    const Bytes reply = SuccessReply(kSeedHex, kEnv);
    // Bytes of the padded plaintext that the token reads: the result code, seed, EnvInfo and
    // the padding that decryption checks.
    auto read = [](std::size_t at) { return (at >= 61 && at < 67) || at >= 94; };
    auto code = [](std::size_t at) { return at >= 61 && at < 67; };
    for (std::size_t block = 0; block < 11; ++block) {
        for (std::size_t at : {0u, 7u, 15u}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", byte " + std::to_string(at));
            const std::size_t flipped = 16 * (block + 1) + at; // in the next plaintext block
            bool touchesRead = flipped < 176 && read(flipped);
            bool touchesCode = flipped < 176 && code(flipped);
            for (std::size_t i = 16 * block; i < 16 * block + 16; ++i) {
                touchesRead = touchesRead || read(i);
                touchesCode = touchesCode || code(i);
            }
            // A garbled block of random bytes that happens to leave every seed character in it
            // hexadecimal cannot be told from the server's own: likely only for block 5, which
            // holds two of them (about 1 in 135). Such a change is passed over for the next.
            unsigned passedOver = 0;
            ServerScript script;
            script.reply = reply;
            script.alterReply = [&](Bytes& cipher, const unsigned char* key,
                                    const unsigned char* iv) {
                for (unsigned mask = 1; mask < 256; ++mask) {
                    Bytes changed = cipher;
                    changed[16 * block + at] ^= static_cast<unsigned char>(mask);
                    const Bytes plain = DecryptBlocks(key, iv, changed);
                    bool allHex = true;
                    for (std::size_t i = 94; i < 134; ++i)
                        allHex = allHex && std::isxdigit(plain[i]);
                    const bool undetectable =
                        plain.back() == 16 && allHex &&
                        std::memcmp(plain.data() + 61, "PB0000", 6) == 0 &&
                        !std::equal(plain.begin() + 94, plain.begin() + 134, reply.begin() + 94);
                    if (!undetectable) {
                        cipher = changed;
                        return;
                    }
                    ++passedOver;
                }
            };
            kestro::testing::UserHome fresh;
            const auto outcome = Run(script);
            if (passedOver)
                std::cout << "block " << block << ", byte " << at << ": " << passedOver
                          << " change(s) passed over\n";
            EXPECT_LE(passedOver, block == 5 ? 3u : 0u);
            if (!touchesRead) {
                EXPECT_EQ(outcome.result, 0);
                EXPECT_EQ(StoredSeed(), kSeed);
                EXPECT_EQ(StoreValue("EnvInfo"), Bytes(kEnv.begin(), kEnv.end()));
                continue;
            }
            EXPECT_TRUE(StoreEmpty());
            if (touchesCode) {
                EXPECT_TRUE(outcome.result == -404 || outcome.result == -102) << outcome.result;
            } else {
                EXPECT_EQ(outcome.result, -102);
                EXPECT_EQ(outcome.errorDesc, kReplyFailed.description);
            }
        }
    }
}

TEST_F(RegistrationExchange, ASeedOfOtherCharactersIsRefused) {
    const std::string good = kSeedHex;
    for (const char c : {'G', 'g', ' ', '\0', '\xB0', '-', 'x'}) {
        for (std::size_t at : {0u, 17u, 39u}) {
            std::string seed = good;
            seed[at] = c;
            SCOPED_TRACE(std::to_string(static_cast<unsigned char>(c)) + " at " +
                         std::to_string(at));
            ServerScript script;
            script.reply = SuccessReply(seed, kEnv);
            const auto outcome = Run(script);
            EXPECT_EQ(outcome.result, -102);
            EXPECT_EQ(outcome.errorCode, "QMT102");
            EXPECT_EQ(outcome.errorDesc, kReplyFailed.description);
            EXPECT_TRUE(StoreEmpty());
        }
    }
}

// The group comes unauthenticated from the server: below MinPrimeBits the token sends nothing.
TEST_F(RegistrationExchange, APrimeSmallerThanAskedForIsRefusedBeforeAnythingIsSent) {
    BIGNUM* p1024 = BN_get_rfc2409_prime_1024(nullptr);
    Bytes prime1024(static_cast<std::size_t>(BN_num_bytes(p1024)));
    BN_bn2bin(p1024, prime1024.data());
    BN_free(p1024);
    struct Row {
        Bytes prime; // empty: the 768-bit group
        unsigned minPrimeBits;
        bool registered;
    } rows[] = {
        {{}, 512, true},   {{}, 768, true},         {{}, 769, false},
        {{}, 2048, false}, {prime1024, 1024, true}, {prime1024, 1025, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.prime.size()) + " bytes, at least " +
                     std::to_string(row.minPrimeBits) + " bits");
        kestro::testing::UserHome fresh;
        ServerScript script;
        script.prime = row.prime;
        script.reply = SuccessReply(kSeedHex, kEnv);
        const auto outcome = Run(script, row.minPrimeBits);
        if (row.registered) {
            EXPECT_EQ(outcome.result, 0);
            EXPECT_EQ(StoredSeed(), kSeed);
        } else {
            EXPECT_EQ(outcome.result, -102);
            EXPECT_EQ(outcome.errorDesc, kHandshakeFailed.description);
            EXPECT_TRUE(seen_.publicValue.empty());
            EXPECT_TRUE(StoreEmpty());
        }
    }
}

TEST(PrimeSize, CountsTheBitsOfPWithoutLeadingZeros) {
    struct Row {
        Bytes block;
        std::size_t bits;
    } rows[] = {
        {{0, 1, 0x01}, 1},
        {{0, 2, 0x00, 0x80}, 8},
        {{0, 3, 0x00, 0x00, 0x7F}, 7},
        {BlockWithPrimeOf(64), 512},
        {BlockWithPrimeOf(256), 2048},
        {{0, 2, 0x01, 0x00, 0xAA}, 9}, // what follows P is not counted
        {{0, 0}, 0},
        {{0, 3, 0x01}, 0}, // P runs past the block
        {{0}, 0},
        {{}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(kestro::agent::PrimeBits(row.block.data(), row.block.size()), row.bits);
}

// A frame must be whole within the limit however the server trickles it: each byte arriving
// in time does not buy the next one more time.
TEST_F(RegistrationExchange, AFrameTrickledOutlastsItsLimit) {
    ServerScript script;
    script.piece = 1;
    script.pauseMilliseconds = 50; // frame 1 of some 200 bytes would take 10 s
    script.holdOpen = true;
    script.frame1Raw = Frame(BlockWithPrimeOf(200));
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = Run(script, 512, 1000);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.result, -102);
    EXPECT_EQ(outcome.errorDesc, kHandshakeFailed.description);
    EXPECT_GE(took.count(), 0.9);
    EXPECT_LT(took.count(), 2.0);
}

} // namespace
} // namespace registration_test

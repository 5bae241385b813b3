// The exchange against a scripted server on a socket pair: the server speaks the key agreement
// and the channel with OpenSSL, and misbehaves in every way the client must survive. No row
// may crash, hang or leave anything in the store unless the reply was a whole success.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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
    kestro::agent::RegistrationOutcome Run(ServerScript script) {
        PairServer server(std::move(script));
        kestro::agent::SocketStream stream(server.ClientFd());
        const Bytes request = Request();
        kestro::agent::RegistrationOutcome outcome =
            kestro::agent::RunRegistrationExchange(stream, request.data());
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

} // namespace
} // namespace registration_test

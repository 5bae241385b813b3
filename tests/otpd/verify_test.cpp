// `verify` against passcodes computed here, independently, the way the token makes them.
#include "otpd_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

namespace otpd_test {
namespace {

// HMAC-SHA1 over the 4-byte big-endian counter, dynamic truncation, `digits` digits.
std::string token_passcode(const Bytes& seed, std::uint32_t counter, int digits) {
    std::uint8_t msg[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::uint8_t mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), msg, 4, mac, &len);
    int off = mac[19] & 0x0f;
    std::uint32_t v = (std::uint32_t{mac[off]} & 0x7f) << 24 | std::uint32_t{mac[off + 1]} << 16 |
                      std::uint32_t{mac[off + 2]} << 8 | mac[off + 3];
    std::uint32_t mod = digits == 8 ? 100000000u : digits == 7 ? 10000000u : 1000000u;
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", digits, v % mod);
    return text;
}

std::string other_passcode(std::string code) {
    code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
    return code;
}

class VerifyTest : public OtpdTest {
  protected:
    // Enrolls and registers `user` through the server, so its token holds the seed.
    Bytes registered(const std::string& user, const std::string& step, const std::string& digits) {
        enroll(user, "code", {"--step", step, "--digits", digits});
        if (!server_) {
            server_ = serve();
        }
        auto reg = register_token(server_->port(), user, "code");
        EXPECT_TRUE(reg && reg->result() == "PB0000");
        return read_user(db, user)->seed;
    }

    int verify(const std::string& user, const std::string& code, std::int64_t at,
               std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"verify",          "--db", db, user, code, "--time",
                                         std::to_string(at)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_otpd(args).exit_code;
    }

    std::unique_ptr<ServerProcess> server_;
};

constexpr std::int64_t kEpoch = 946652400;

TEST_F(VerifyTest, AcceptsThePasscodeOfTheCurrentStep) {
    struct Case {
        const char* step;
        const char* digits;
        std::int64_t time;
        std::int32_t counter;
    } cases[] = {
        {"30", "6", 1700000000, 25111586},
        {"15", "7", 1700000000, 50223173},
        {"60", "8", 1700000000, 12555793},
        {"30", "6", kEpoch + 29, 0},
        {"30", "6", kEpoch + 30, 1},
        // Before the epoch the division truncates toward zero: counter 0 spans two steps.
        {"30", "6", kEpoch - 10, 0},
        {"30", "8", kEpoch - 45, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " s, " + c.digits +
                     " digits, t=" + std::to_string(c.time));
        std::string user = "user" + std::to_string(n++);
        Bytes seed = registered(user, c.step, c.digits);
        std::string code =
            token_passcode(seed, static_cast<std::uint32_t>(c.counter), std::atoi(c.digits));
        ASSERT_EQ(code.size(), static_cast<std::size_t>(std::atoi(c.digits)));
        EXPECT_EQ(verify(user, code, c.time, {"--window", "0"}), 0);
        EXPECT_EQ(verify(user, other_passcode(code), c.time, {"--window", "0"}), 1);
    }
}

TEST_F(VerifyTest, WindowAcceptsNeighbouringSteps) {
    Bytes seed = registered("alice", "30", "6");
    const std::int64_t at = 1700000000;
    const std::uint32_t c = 25111586;
    struct Case {
        std::vector<std::string> window;
        int offset;
        int expected;
    } cases[] = {
        {{"--window", "0"}, 0, 0},
        {{"--window", "0"}, 1, 1},
        {{"--window", "0"}, -1, 1},
        {{}, 1, 0},
        {{}, -1, 0},
        {{}, 2, 1},
        {{"--window", "2"}, -2, 0},
        {{"--window", "2"}, 3, 1},
    };
    for (const auto& w : cases) {
        SCOPED_TRACE((w.window.empty() ? "default" : w.window[1]) + " window, offset " +
                     std::to_string(w.offset));
        std::string code = token_passcode(seed, c + static_cast<std::uint32_t>(w.offset), 6);
        EXPECT_EQ(verify("alice", code, at, w.window), w.expected);
    }
}

TEST_F(VerifyTest, RefusesWhatIsNoPasscodeOfARegisteredToken) {
    Bytes seed = registered("alice", "30", "6");
    enroll("bob", "code");
    const std::int64_t at = 1700000000;
    std::string code = token_passcode(seed, 25111586, 6);
    EXPECT_EQ(verify("alice", code, at), 0);
    EXPECT_EQ(verify("alice", code + "0", at), 1);
    EXPECT_EQ(verify("alice", code.substr(1), at), 1);
    EXPECT_EQ(verify("nobody", code, at), 1);
    // bob's token never received its seed.
    EXPECT_EQ(verify("bob", token_passcode(read_user(db, "bob")->seed, 25111586, 6), at), 1);
    EXPECT_EQ(verify("alice", code, at, {"--window", "-1"}), 2);
    EXPECT_EQ(verify("alice", code, at, {"--window", "x"}), 2);
    EXPECT_EQ(run_otpd({"verify", "--db", db, "alice"}).exit_code, 2);
}

} // namespace
} // namespace otpd_test

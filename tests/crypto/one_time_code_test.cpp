// gen_otp recomputed with OpenSSL HMAC and the dynamic truncation, and render_digits.
#include <cstring>
#include <set>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"
#include "otp_digits.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

// Checks one-time code generation against a second computation that shares only its inputs. Seeds
// and counters go through OpenSSL's HMAC-SHA-1 and a local truncation to give the expected text,
// which the library's output must equal on each crypto path. Output buffers are filled with 'x'
// beforehand, so a byte written past the terminator shows. Digit rendering is also tested alone,
// once, without a path parameter.
class OneTimeCode : public PathTest {};
KESTRO_ON_EACH_PATH(OneTimeCode);

// The HMAC message is the counter as four bytes, most significant first, where RFC 4226 uses
// eight: 12345 (0x3039) becomes 00 00 30 39.
Bytes counter_message(uint32_t c) {
    return {static_cast<uint8_t>(c >> 24), static_cast<uint8_t>(c >> 16),
            static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
}

// The code computed independently; also reports the truncation offset used.
std::string expected_code(const Bytes& seed, uint32_t counter, int digits, unsigned* offset) {
    Bytes mac = openssl_hmac_sha1(seed, counter_message(counter));
    // The offset is 0 to 15, so the four bytes taken end at mac[18] at the latest and stay inside
    // the 20-byte MAC.
    unsigned off = mac[19] & 15;
    uint32_t v = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (mac[off + 1] << 16) |
                 (mac[off + 2] << 8) | mac[off + 3];
    uint32_t mod = digits == 6 ? 1000000u : digits == 7 ? 10000000u : 100000000u;
    if (offset) {
        *offset = off;
    }
    std::string s = std::to_string(v % mod);
    // For 6, 7 and 8 the remainder never has more than that many digits, so the subtraction cannot
    // wrap: 42 with six digits gets four zeros, "000042".
    return std::string(static_cast<size_t>(digits) - s.size(), '0') + s;
}

TEST_P(OneTimeCode, MatchesOpenSslForEachDigitCount) {
    RandomBytes rnd(14);
    std::set<unsigned> offsets;
    for (int i = 0; i < 400; i++) {
        Bytes seed = rnd.bytes(20);
        // The first two rounds pin the lowest and highest counter; the rest are random.
        uint32_t counter = i == 0   ? 0u
                           : i == 1 ? 0xFFFFFFFFu
                                    : static_cast<uint32_t>(rnd.below(~0u));
        for (int digits : {6, 7, 8}) {
            char code[10];
            std::memset(code, 'x', sizeof code);
            unsigned off = 0;
            std::string expect = expected_code(seed, counter, digits, &off);
            offsets.insert(off);
            ASSERT_EQ(gen_otp(code, digits, counter, seed.data()), 0);
            ASSERT_EQ(std::string(code), expect) << "counter " << counter;
            // digits + NUL and nothing more.
            ASSERT_EQ(code[digits + 1], 'x');
        }
    }
    // Both ends of the truncation window were exercised.
    EXPECT_TRUE(offsets.count(0) && offsets.count(15));
}

TEST_P(OneTimeCode, UnsupportedDigitCountGivesSixDigitsAndOne) {
    Bytes seed = RandomBytes(15).bytes(20);
    std::string six = expected_code(seed, 12345, 6, nullptr);
    for (int digits : {5, 9, 0, -1, 100}) {
        // Room for six digits, the terminator and one guard byte, so honouring a count such as 9
        // or 100 would overwrite the guard.
        char code[8];
        std::memset(code, 'x', sizeof code);
        EXPECT_EQ(gen_otp(code, digits, 12345, seed.data()), 1) << digits;
        EXPECT_EQ(std::string(code), six) << digits;
        EXPECT_EQ(code[7], 'x');
    }
}

TEST_P(OneTimeCode, NullCodeBufferWritesNothing) {
    Bytes seed(20, 1);
    // Without a buffer the result still tells a supported count (0) from an unsupported one (1).
    EXPECT_EQ(gen_otp(nullptr, 6, 1, seed.data()), 0);
    EXPECT_EQ(gen_otp(nullptr, 9, 1, seed.data()), 1);
}

TEST(RenderDigits, LeadingZerosAndExactWidth) {
    struct Case {
        uint32_t value;
        int digits;
        const char* text;
    } cases[] = {{42, 6, "000042"},
                 {0, 8, "00000000"},
                 {999999, 6, "999999"},
                 {1234567, 7, "1234567"},
                 {5, 1, "5"}};
    for (const auto& c : cases) {
        char out[12];
        std::memset(out, 'x', sizeof out);
        render_digits(out, c.value, c.digits);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(out[c.digits + 1], 'x');
    }
    render_digits(nullptr, 1, 6); // must not crash
}

} // namespace

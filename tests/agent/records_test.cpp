// Field readers, key input layout and the step counter.
#include <cstring>

#include <gtest/gtest.h>

#include "kestro/agent/passcode.h"
#include "kestro/agent/records.h"

namespace kestro::agent {
namespace {

// Parsing follows strtol: leading white space and one sign are accepted, and it stops at the first
// character that is no digit. So "1x" gives 1, while "x1" and "--" give 0 rather than an error.
TEST(TwoDigitField, ReadsLikeStrtolOverExactlyTwoCharacters) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"06", 6},  {" 8", 8}, {"08", 8}, {"42", 42}, {"00", 0}, {"  ", 0},
                 {"-5", -5}, {"+7", 7}, {"x1", 0}, {"1x", 1},  {"--", 0}, {"\t9", 9}};
    for (const Case& c : cases) {
        unsigned char field[3];
        std::memcpy(field, c.text, 2);
        field[2] = '9'; // a digit right behind the field must not be read
        EXPECT_EQ(ReadTwoDigitField(field), c.value) << '"' << c.text << '"';
    }
}

TEST(TimeStep, CodeOneIsThirtyTwoIsFifteenAnythingElseSixty) {
    EXPECT_EQ(TimeStepSeconds('1'), 30);
    EXPECT_EQ(TimeStepSeconds('2'), 15);
    for (unsigned char other : {'0', '3', ' ', '\0', 'A', '\xff'})
        EXPECT_EQ(TimeStepSeconds(other), 60) << int(other);
}

// The first field takes 6 bytes and the second 20, 26 together with no terminator, so the alphabet
// is cut after T.
TEST(KeyInput, ShortFieldsAreSpaceFilledAndLongOnesCut) {
    unsigned char in[kKeyInputSize];
    BuildKeyInput("12", "abc", in);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), sizeof in),
              std::string("12    abc                 "));
    BuildKeyInput("123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", in);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), sizeof in),
              std::string("123456ABCDEFGHIJKLMNOPQRST"));
    BuildKeyInput("", "", in);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), sizeof in), std::string(26, ' '));
}

// Truncation makes counter 0 span 59 seconds at step 30, from e - 29 to e + 29; flooring would
// give -1 for e - 1 and -2 for e - 31.
TEST(PasscodeCounter, DividesFromTheEpochTruncatingTowardZero) {
    // Rows relative to e hold for any epoch; only the row with an absolute time ties
    // kPasscodeEpoch to a fixed moment.
    constexpr std::int64_t e = kPasscodeEpoch;
    struct Case {
        std::int64_t t;
        int step;
        std::int32_t counter;
    } cases[] = {
        {e, 30, 0},
        {e + 29, 30, 0},
        {e + 30, 30, 1},
        {e + 59, 15, 3},
        {e + 60, 60, 1},
        {e - 1, 30, 0},
        {e - 29, 30, 0},
        {e - 30, 30, -1},
        {e - 31, 30, -1},
        {e - 15, 15, -1},
        {e - 119, 60, -1},
        {e - 120, 60, -2},
        {1366088709, 30, 13981210}, // 2013-04-16 05:05:09 UTC
    };
    // The comparison is between unsigned 32-bit values, so a counter of -1 is expected as
    // 0xFFFFFFFF.
    for (const Case& c : cases)
        EXPECT_EQ(PasscodeCounter(c.t, c.step), static_cast<std::uint32_t>(c.counter))
            << "t=" << c.t << " step=" << c.step;
}

} // namespace
} // namespace kestro::agent

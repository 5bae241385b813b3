// NetTimeStamp: the fixed points of the NTP era, the millisecond fractions, the arithmetic, and
// calendar conversions checked against the C library's own UTC calendar.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "kestro/nettime/net_time_stamp.h"

namespace kestro::nettime {
namespace {

using platform::CalendarTime;

constexpr std::uint64_t kOneSecond = std::uint64_t{1} << 32;

NetTimeStamp At(std::uint32_t seconds, std::uint32_t fraction) {
    return NetTimeStamp((std::uint64_t{seconds} << 32) | fraction);
}

struct CalendarCase {
    const char* what;
    CalendarTime utc;
    std::uint32_t seconds;
    std::uint32_t fraction;
};

TEST(NetTimeStampTest, FromCalendarHitsTheFixedPoints) {
    const CalendarCase cases[] = {
        {"start of the era", {1900, 1, 1, 0, 0, 0, 0}, 0, 0},
        {"1970", {1970, 1, 1, 0, 0, 0, 0}, 2208988800u, 0},
        {"1 ms", {1970, 1, 1, 0, 0, 0, 1}, 2208988800u, 4294967u},
        {"500 ms", {1970, 1, 1, 0, 0, 0, 500}, 2208988800u, 2147483648u},
        {"999 ms", {1970, 1, 1, 0, 0, 0, 999}, 2208988800u, 4290672329u},
        {"leap day 2000", {2000, 2, 29, 12, 0, 0, 0}, 3160814400u, 0},
        {"last second of the era", {2036, 2, 7, 6, 28, 15, 0}, 4294967295u, 0},
        {"the era wraps", {2036, 2, 7, 6, 28, 16, 0}, 0, 0},
        {"after the wrap", {2036, 2, 7, 6, 28, 17, 250}, 1, 1073741824u},
    };
    for (const auto& c : cases) {
        const NetTimeStamp stamp = NetTimeStamp::FromCalendar(c.utc);
        EXPECT_EQ(stamp.Seconds(), c.seconds) << c.what;
        EXPECT_EQ(stamp.Fraction(), c.fraction) << c.what;
    }
}

TEST(NetTimeStampTest, MillisecondFractionsAreRoundedThousandthsOfTheSecond) {
    for (int k = 0; k < 1000; ++k) {
        const auto expected = static_cast<std::uint32_t>(std::llround(k * 4294967296.0L / 1000.0L));
        ASSERT_EQ(MillisecondFraction(k), expected) << k << " ms";
        ASSERT_EQ(NetTimeStamp::FromCalendar({1900, 1, 1, 0, 0, 0, k}).Fraction(), expected);
    }
}

TEST(NetTimeStampTest, MillisecondsOutsideASecondCarryInsteadOfIndexingPastTheTable) {
    EXPECT_EQ(NetTimeStamp::FromCalendar({1900, 1, 1, 0, 0, 0, 1500}), At(1, 2147483648u));
    EXPECT_EQ(NetTimeStamp::FromCalendar({1900, 1, 1, 0, 0, 2, -500}), At(1, 2147483648u));
}

TEST(NetTimeStampTest, DifferenceAndOffset) {
    const NetTimeStamp base = At(3000, 0);
    // The fraction counts in units of 1 / (2^32 - 1): a full fraction is exactly one second.
    EXPECT_EQ(Difference(base, base), 0.0);
    EXPECT_EQ(Difference(At(3000, 0xFFFFFFFFu), base), 1.0);
    EXPECT_EQ(Difference(At(3002, 0), base), 2.0);
    EXPECT_DOUBLE_EQ(Difference(base, At(3002, 2147483648u)), -(2.0 + 2147483648.0 / 4294967295.0));
    EXPECT_LT(Difference(At(5, 0), At(5, 1)), 0.0);
    // Far apart in either direction, the magnitude is the same.
    EXPECT_EQ(Difference(At(0, 0), At(0xFFFFFFFFu, 0)), -4294967295.0);

    struct OffsetCase {
        double seconds;
        std::uint64_t expected;
    };
    const std::uint64_t v = base.Value();
    const OffsetCase offsets[] = {
        {0.0, v},
        {-1.5, v - (kOneSecond + 2147483647u)},
        {1.5, v + (kOneSecond + 2147483647u)},
        {9 * 3600.0, v + 9 * 3600 * kOneSecond},
        {-3001.0, v - 3001 * kOneSecond}, // before the start of the era: wraps modulo 2^64
        {4294967296.0, v},                // a whole era moves nothing
    };
    for (const auto& o : offsets)
        EXPECT_EQ(base.PlusOffset(o.seconds).Value(), o.expected) << o.seconds;
    // Not a number of seconds at all: the time stays as it is.
    EXPECT_EQ(base.PlusOffset(NAN), base);
    EXPECT_EQ(base.PlusOffset(INFINITY), base);
    EXPECT_EQ(base.PlusOffset(1e300), base.PlusOffset(std::fmod(1e300, 4294967296.0)));
}

TEST(NetTimeStampTest, WireFormIsBigEndianSecondsThenFraction) {
    const unsigned char wire[8] = {0xE7, 0x9A, 0x12, 0x34, 0x80, 0x00, 0x00, 0x01};
    const NetTimeStamp stamp = NetTimeStamp::FromWire(wire);
    EXPECT_EQ(stamp.Seconds(), 0xE79A1234u);
    EXPECT_EQ(stamp.Fraction(), 0x80000001u);
    unsigned char back[8] = {};
    stamp.ToWire(back);
    EXPECT_EQ(0, std::memcmp(wire, back, sizeof wire));
}

CalendarTime Gregorian(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

void ExpectSameDate(const CalendarTime& got, const CalendarTime& want, std::int64_t at) {
    EXPECT_EQ(got.year, want.year) << at;
    EXPECT_EQ(got.month, want.month) << at;
    EXPECT_EQ(got.day, want.day) << at;
    EXPECT_EQ(got.hour, want.hour) << at;
    EXPECT_EQ(got.minute, want.minute) << at;
    EXPECT_EQ(got.second, want.second) << at;
}

// Every 3 days, 1 hour, 7 minutes and 13 seconds from 1900 to 2100, which crosses each month,
// the leap years (1900 and 2100 not among them, 2000 is) and the 2036 wrap of the era.
TEST(NetTimeStampTest, CalendarRoundTripsAgreeWithTheCLibrary) {
    constexpr std::int64_t kEraStart = -2208988800; // 1900-01-01 in seconds since 1970
    constexpr std::int64_t kEnd = 4102444800;       // 2100-01-01
    constexpr std::int64_t kEra = std::int64_t{1} << 32;
    for (std::int64_t t = kEraStart; t < kEnd; t += 3 * 86400 + 3600 + 7 * 60 + 13) {
        const CalendarTime utc = Gregorian(t);
        const NetTimeStamp stamp = NetTimeStamp::FromCalendar(utc);
        ASSERT_EQ(stamp.Seconds(), static_cast<std::uint32_t>((t - kEraStart) % kEra)) << t;
        // The era wraps: a later date reads back as the date one era earlier.
        const std::int64_t inEra = kEraStart + (t - kEraStart) % kEra;
        ExpectSameDate(stamp.ToCalendar(), Gregorian(inEra), t);
        if (HasFailure())
            return;
    }
}

TEST(NetTimeStampTest, ToCalendarDropsTheFraction) {
    const CalendarTime utc = At(3565987199u, 0xFFFFFFFFu).ToCalendar();
    ExpectSameDate(utc, {2012, 12, 31, 23, 59, 59, 0}, 3565987199);
    EXPECT_EQ(utc.millisecond, 0);
    ExpectSameDate(At(0xFFFFFFFFu, 0).ToCalendar(), {2036, 2, 7, 6, 28, 15, 0}, 0xFFFFFFFF);
}

} // namespace
} // namespace kestro::nettime

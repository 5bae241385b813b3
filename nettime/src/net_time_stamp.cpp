#include "kestro/nettime/net_time_stamp.h"

#include <array>
#include <cmath>

namespace kestro::nettime {
namespace {

constexpr std::int64_t kDayNumberOf1900 = 2415021; // Julian Day Number of 1900-01-01
constexpr std::int64_t kDayNumberBase = 1721119;   // of 0000-03-01 in the proleptic calendar
constexpr double kFractionUnit = 4294967295.0;     // 2^32 - 1, see Difference

constexpr std::array<std::uint32_t, 1000> MakeMillisecondFractions() {
    std::array<std::uint32_t, 1000> table{};
    // k * 2^32 / 1000 rounded half up, as (2 * k * 2^32 + 1000) / 2000; no k falls on a half.
    for (std::uint64_t k = 0; k < table.size(); ++k)
        table[k] = static_cast<std::uint32_t>((k * (std::uint64_t{1} << 33) + 1000) / 2000);
    return table;
}

constexpr std::array<std::uint32_t, 1000> kMillisecondFractions = MakeMillisecondFractions();
static_assert(kMillisecondFractions[1] == 4294967u);
static_assert(kMillisecondFractions[500] == 2147483648u);
static_assert(kMillisecondFractions[999] == 4290672329u);

std::uint32_t ReadBigEndian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void WriteBigEndian32(std::uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

std::uint32_t MillisecondFraction(int millisecond) {
    return (millisecond >= 0 && millisecond < 1000)
               ? kMillisecondFractions[static_cast<std::size_t>(millisecond)]
               : 0;
}

NetTimeStamp NetTimeStamp::FromWire(const unsigned char* bytes) {
    return NetTimeStamp((std::uint64_t{ReadBigEndian32(bytes)} << 32) | ReadBigEndian32(bytes + 4));
}

void NetTimeStamp::ToWire(unsigned char* bytes) const {
    WriteBigEndian32(Seconds(), bytes);
    WriteBigEndian32(Fraction(), bytes + 4);
}

NetTimeStamp NetTimeStamp::Now() {
    return FromCalendar(platform::SystemTimeNow());
}

NetTimeStamp NetTimeStamp::FromCalendar(const platform::CalendarTime& utc) {
    // A millisecond count outside 0..999 would index past the table; carry it instead.
    std::int64_t millisecond = utc.millisecond;
    std::int64_t carry = millisecond / 1000;
    millisecond %= 1000;
    if (millisecond < 0) {
        millisecond += 1000;
        --carry;
    }
    // The day number counts years from March, so that February's length only touches the
    // last days of the counted year.
    std::int64_t m, y;
    if (utc.month > 2) {
        m = utc.month - 3;
        y = utc.year;
    } else {
        m = utc.month + 9;
        y = std::int64_t{utc.year} - 1;
    }
    const std::int64_t q = y / 100;
    const std::int64_t a = y - 100 * q;
    const std::int64_t dayNumber =
        146097 * q / 4 + 1461 * a / 4 + (153 * m + 2) / 5 + utc.day + kDayNumberBase;
    const std::int64_t days = dayNumber - kDayNumberOf1900;
    const std::int64_t seconds =
        ((days * 24 + utc.hour) * 60 + utc.minute) * 60 + utc.second + carry;
    // Only the low 32 bits of the seconds survive: the era wraps in 2036.
    return NetTimeStamp((static_cast<std::uint64_t>(seconds) << 32) +
                        kMillisecondFractions[static_cast<std::size_t>(millisecond)]);
}

platform::CalendarTime NetTimeStamp::ToCalendar() const {
    const std::uint32_t s = Seconds();
    platform::CalendarTime utc{};
    utc.second = static_cast<int>(s % 60);
    utc.minute = static_cast<int>(s / 60 % 60);
    utc.hour = static_cast<int>(s / 3600 % 24);
    const std::int64_t dayNumber = std::int64_t{s / 86400} + kDayNumberOf1900;

    const std::int64_t t = 4 * (dayNumber - kDayNumberBase);
    const std::int64_t q = (t - 1) / 146097;
    const std::int64_t d = (t - 1 - 146097 * q) / 4;
    const std::int64_t a = (4 * d + 3) / 1461;
    const std::int64_t e = (4 * d + 7 - 1461 * a) / 4;
    const std::int64_t m = (5 * e - 3) / 153;
    utc.day = static_cast<int>((5 * e + 2 - 153 * m) / 5);
    std::int64_t year = 100 * q + a;
    if (m < 10) {
        utc.month = static_cast<int>(m + 3);
    } else {
        utc.month = static_cast<int>(m - 9);
        ++year;
    }
    utc.year = static_cast<int>(year);
    return utc;
}

NetTimeStamp NetTimeStamp::PlusOffset(double seconds) const {
    // An offset that is not a number of seconds at all leaves the time where it is, rather than
    // reaching an undefined conversion.
    if (!std::isfinite(seconds))
        return *this;
    const double magnitude = std::fabs(seconds);
    const double whole = std::trunc(magnitude);
    const double fraction = magnitude - whole;
    // W * 2^32 modulo 2^64 depends on W modulo 2^32 only, which keeps the conversion in range.
    const double wrapped = std::fmod(whole, 4294967296.0);
    const std::uint64_t amount = (static_cast<std::uint64_t>(wrapped) << 32) +
                                 static_cast<std::uint64_t>(fraction * kFractionUnit);
    return NetTimeStamp(seconds >= 0 ? value_ + amount : value_ - amount);
}

double Difference(NetTimeStamp a, NetTimeStamp b) {
    const bool forward = a.Value() >= b.Value();
    const NetTimeStamp d(forward ? a.Value() - b.Value() : b.Value() - a.Value());
    const double magnitude = static_cast<double>(d.Seconds()) + d.Fraction() / kFractionUnit;
    return forward ? magnitude : -magnitude;
}

} // namespace kestro::nettime

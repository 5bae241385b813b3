// A point in time as NTP carries it: seconds since 1900-01-01 00:00:00 UTC in the high 32 bits
// (no era number, so the count wraps on 2036-02-07 06:28:16 UTC) and the fraction of a second
// in the low 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestro/platform/clock.h"

namespace kestro::nettime {

class NetTimeStamp {
  public:
    static constexpr std::size_t kWireBytes = 8;

    constexpr NetTimeStamp() = default;
    constexpr explicit NetTimeStamp(std::uint64_t value) : value_(value) {}

    constexpr std::uint64_t Value() const { return value_; }
    constexpr std::uint32_t Seconds() const { return static_cast<std::uint32_t>(value_ >> 32); }
    constexpr std::uint32_t Fraction() const { return static_cast<std::uint32_t>(value_); }

    // The 8-byte wire form: seconds, then fraction, each 32-bit big-endian.
    static NetTimeStamp FromWire(const unsigned char* bytes);
    void ToWire(unsigned char* bytes) const;

    // The system clock now, in UTC.
    static NetTimeStamp Now();
    // From a UTC calendar time with milliseconds (0 to 999; others carry into the seconds).
    static NetTimeStamp FromCalendar(const platform::CalendarTime& utc);
    // To a UTC calendar time; the fraction is dropped, not rounded (millisecond is 0).
    platform::CalendarTime ToCalendar() const;

    // This timestamp moved by seconds, forward or back, modulo 2^64.
    NetTimeStamp PlusOffset(double seconds) const;

    friend constexpr bool operator==(NetTimeStamp, NetTimeStamp) = default;

  private:
    std::uint64_t value_ = 0;
};

// a - b in seconds. The fraction counts in units of 1 / (2^32 - 1) here, as the reply's
// offset has always been computed.
double Difference(NetTimeStamp a, NetTimeStamp b);

// The fraction for k milliseconds (0 to 999): k * 2^32 / 1000, rounded to the nearest.
std::uint32_t MillisecondFraction(int millisecond);

} // namespace kestro::nettime

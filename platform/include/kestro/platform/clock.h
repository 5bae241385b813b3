// The clocks the token reads: seconds since 1970 (time), local and UTC calendar time.
#pragma once

#include <cstdint>

namespace kestro::platform {

struct CalendarTime {
    int year;
    int month; // 1 to 12
    int day;   // 1 to 31
    int hour;
    int minute;
    int second;
    int millisecond;
};

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t UnixTimeNow();
// The computer's local time (GetLocalTime).
CalendarTime LocalTimeNow();
// The computer's clock in UTC, with milliseconds (GetSystemTime).
CalendarTime SystemTimeNow();

// A replacement for the computer's clocks, for tests and tools that need a fixed time.
// Any member left null keeps the computer's clock for that reading.
struct ClockSource {
    std::int64_t (*unixTime)();
    CalendarTime (*localTime)();
    CalendarTime (*systemTime)();
};
// Installs source (nullptr restores the computer's clocks). The pointer must stay valid while
// installed.
void SetClockSource(const ClockSource* source);

} // namespace kestro::platform

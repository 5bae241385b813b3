// The computer's clocks through gettimeofday and the C library's calendar conversions.
#include "portable/computer_clock.h"

#include <ctime>
#include <sys/time.h>

namespace kestro::platform::native {
namespace {

CalendarTime FromTm(const std::tm& tm, int millisecond) {
    return CalendarTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min,         tm.tm_sec,     millisecond};
}

CalendarTime ComputerTime(bool utc) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::time_t seconds = now.tv_sec;
    std::tm tm{};
    if (utc)
        gmtime_r(&seconds, &tm);
    else
        localtime_r(&seconds, &tm);
    return FromTm(tm, static_cast<int>(now.tv_usec / 1000));
}

} // namespace

CalendarTime ComputerLocalTime() {
    return ComputerTime(false);
}

CalendarTime ComputerSystemTime() {
    return ComputerTime(true);
}

} // namespace kestro::platform::native

/*
 * Answers time queries from an installed ClockSource if it supplies the matching function,
 * otherwise from the computer's clock.
 */
#include "kestro/platform/clock.h"

#include <atomic>
#include <ctime>
#include <sys/time.h>

namespace kestro::platform {
namespace {

// Not owned: a source must outlive any reader still calling through it. Null selects the
// computer's clock.
std::atomic<const ClockSource*> g_source{nullptr};

CalendarTime FromTm(const std::tm& tm, int millisecond) {
    // tm_year 124 and tm_mon 0 become 2024 and 1.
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
    // Division truncates, so 999999 microseconds give 999, not 1000.
    return FromTm(tm, static_cast<int>(now.tv_usec / 1000));
}

} // namespace

std::int64_t UnixTimeNow() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source && source->unixTime)
        return source->unixTime();
    return static_cast<std::int64_t>(std::time(nullptr));
}

CalendarTime LocalTimeNow() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source && source->localTime)
        return source->localTime();
    return ComputerTime(false);
}

CalendarTime SystemTimeNow() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source && source->systemTime)
        return source->systemTime();
    return ComputerTime(true);
}

void SetClockSource(const ClockSource* source) {
    // Release pairs with the readers' acquire: fields filled in before this call are visible
    // through the pointer.
    g_source.store(source, std::memory_order_release);
}

} // namespace kestro::platform

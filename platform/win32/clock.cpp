// The computer's clocks through kernel32 (GetLocalTime, GetSystemTime) and the C library's time.
#include "kestro/platform/clock.h"

#include <atomic>
#include <ctime>
#include <windows.h>

namespace kestro::platform {
namespace {

// Reads the time as Unix seconds or as local or UTC calendar fields, from an installed ClockSource
// where it supplies the function asked for, otherwise from the system. The release store in
// SetClockSource pairs with the acquire loads, so a thread that sees a source also sees its
// contents as set before installation.
std::atomic<const ClockSource*> g_source{nullptr};

CalendarTime FromSystemTime(const SYSTEMTIME& t) {
    return CalendarTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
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
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return FromSystemTime(now);
}

CalendarTime SystemTimeNow() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source && source->systemTime)
        return source->systemTime();
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return FromSystemTime(now);
}

// Keeps the pointer, not a copy, so the source must outlive its use. Null restores the system
// clocks.
void SetClockSource(const ClockSource* source) {
    g_source.store(source, std::memory_order_release);
}

} // namespace kestro::platform

// The clocks the token reads: the computer's own, unless a replacement is installed.
#include "kestro/platform/clock.h"

#include "portable/computer_clock.h"

#include <atomic>
#include <ctime>

namespace kestro::platform {
namespace {

std::atomic<const ClockSource*> g_source{nullptr};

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
    return native::ComputerLocalTime();
}

CalendarTime SystemTimeNow() {
    const ClockSource* source = g_source.load(std::memory_order_acquire);
    if (source && source->systemTime)
        return source->systemTime();
    return native::ComputerSystemTime();
}

void SetClockSource(const ClockSource* source) {
    g_source.store(source, std::memory_order_release);
}

} // namespace kestro::platform

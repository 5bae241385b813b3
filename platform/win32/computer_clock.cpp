// The computer's clocks through kernel32 (GetLocalTime, GetSystemTime).
#include "portable/computer_clock.h"

#include <windows.h>

namespace kestro::platform::native {
namespace {

CalendarTime FromSystemTime(const SYSTEMTIME& t) {
    return CalendarTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

} // namespace

CalendarTime ComputerLocalTime() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return FromSystemTime(now);
}

CalendarTime ComputerSystemTime() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return FromSystemTime(now);
}

} // namespace kestro::platform::native

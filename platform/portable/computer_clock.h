// The computer's own clocks, read for the portable clock (portable/clock.cpp) by the side of the
// seam for the system it runs on.
#pragma once

#include "kestro/platform/clock.h"

namespace kestro::platform::native {

// The computer's local time, with milliseconds (GetLocalTime).
CalendarTime ComputerLocalTime();
// The computer's clock in UTC, with milliseconds (GetSystemTime).
CalendarTime ComputerSystemTime();

} // namespace kestro::platform::native

// Holds the system clock that the time code reads at one UTC instant while it lives.
#pragma once

#include "kestro/platform/clock.h"

namespace kestro::testing {

class FixedClock {
  public:
    explicit FixedClock(platform::CalendarTime utc) {
        now_ = utc;
        platform::SetClockSource(&source_);
    }
    ~FixedClock() { platform::SetClockSource(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

  private:
    static platform::CalendarTime Now() { return now_; }
    static inline platform::CalendarTime now_{};
    static inline const platform::ClockSource source_{nullptr, nullptr, &FixedClock::Now};
};

} // namespace kestro::testing

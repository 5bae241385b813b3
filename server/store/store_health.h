// Whether the store answers within its deadline, as its connections find it: a call that ran out
// of time marks it stalled, and a call answered in time (on any connection) marks it answering
// again; and whether its disk is full. What the readiness check and the verifier's gate read, so
// that a stalled database is reported at once and its requests refused at once, rather than each
// waiting out the deadline.
#pragma once

#include <atomic>

namespace otpd {

class StoreHealth {
  public:
    void answered() {
        if (stalled_.load(std::memory_order_relaxed)) {
            stalled_.store(false, std::memory_order_relaxed);
        }
    }
    void timed_out() { stalled_.store(true, std::memory_order_relaxed); }
    bool stalled() const { return stalled_.load(std::memory_order_relaxed); }

    // A write refused for want of room (the disk or the quota full), and one that went in: what
    // tells a caller "the disk is full" rather than that the database cannot be read.
    void out_of_room() { full_.store(true, std::memory_order_relaxed); }
    void wrote() {
        if (full_.load(std::memory_order_relaxed)) {
            full_.store(false, std::memory_order_relaxed);
        }
    }
    bool full() const { return full_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> stalled_{false};
    std::atomic<bool> full_{false};
};

} // namespace otpd

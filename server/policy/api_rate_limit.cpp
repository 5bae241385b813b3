/*
 * Counts failures per address in a fixed window that starts with the first one; later failures do
 * not extend it. allowed() only answers, so the caller must report each failure through failed().
 * Expired windows are dropped when their address is next seen, or in a sweep when the table is
 * full.
 */
#include "policy/api_rate_limit.h"

namespace otpd {

bool ApiRateLimit::allowed(const std::string& address, Clock::time_point now) {
    auto it = windows_.find(address);
    if (it == windows_.end()) {
        return true;
    }
    if (now - it->second.started >= settings_.window) {
        windows_.erase(it);
        return true;
    }
    // With max_failures 3, the third failure is still answered, and the next token finds 3 < 3
    // false.
    return it->second.failures < settings_.max_failures;
}

void ApiRateLimit::failed(const std::string& address, Clock::time_point now) {
    auto it = windows_.find(address);
    if (it != windows_.end() && now - it->second.started >= settings_.window) {
        windows_.erase(it);
        it = windows_.end();
    }
    if (it == windows_.end()) {
        if (windows_.size() >= settings_.max_addresses) {
            forget_expired(now);
        }
        if (windows_.size() >= settings_.max_addresses) {
            // Still full of live windows: the oldest goes, so a flood of addresses cannot
            // make the table grow without bound.
            auto oldest = windows_.begin();
            for (auto w = windows_.begin(); w != windows_.end(); ++w) {
                if (w->second.started < oldest->second.started) {
                    oldest = w;
                }
            }
            windows_.erase(oldest);
        }
        // Starts at zero because the shared increment below counts this failure.
        it = windows_.emplace(address, Window{now, 0}).first;
    }
    ++it->second.failures;
}

void ApiRateLimit::forget_expired(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.started >= settings_.window) {
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace otpd

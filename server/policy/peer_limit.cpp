/*
 * Slows down and then refuses addresses that keep failing. The rules are pure functions on one
 * record and a given time; PeerLimit keeps the records by address and applies the rules under its
 * mutex. A quiet period of forget_seconds clears an address.
 */
#include "policy/peer_limit.h"

#include <algorithm>

namespace otpd::policy {

namespace {

// Bounds the table a flood of addresses could grow.
constexpr std::size_t kMaxRecords = 65536;

// Each failure restarts the quiet period, as it is measured from the last one.
bool forgotten(const PeerRecord& record, const PeerLimitSettings& settings, std::int64_t now) {
    return record.failures == 0 || now - record.last_failure >= settings.forget_seconds;
}

} // namespace

PeerVerdict judge_peer(const PeerRecord& record, const PeerLimitSettings& settings,
                       std::int64_t now) {
    if (forgotten(record, settings, now) || record.failures < settings.slow_after) {
        return PeerVerdict::allow;
    }
    if (record.failures >= settings.refuse_after) {
        return PeerVerdict::refuse;
    }
    // 1 s after the first slowed failure, then 2, 4 ... up to the cap.
    int doublings = std::min(record.failures - settings.slow_after, 30);
    // With slow_after 3, a fifth failure gives 2 doublings and a wait of 4 seconds. The limit of
    // 30 doublings keeps the shift within 64 bits.
    std::int64_t wait =
        std::min<std::int64_t>(std::int64_t{1} << doublings, settings.max_wait_seconds);
    return now - record.last_failure >= wait ? PeerVerdict::allow : PeerVerdict::wait;
}

PeerRecord after_peer_failure(const PeerRecord& record, const PeerLimitSettings& settings,
                              std::int64_t now) {
    PeerRecord next = forgotten(record, settings, now) ? PeerRecord{} : record;
    next.failures += 1;
    next.last_failure = now;
    return next;
}

PeerVerdict PeerLimit::judge(const std::string& address, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(address);
    return it == records_.end() ? PeerVerdict::allow : judge_peer(it->second, settings_, now);
}

void PeerLimit::failed(const std::string& address, std::int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Room is made first because operator[] below inserts a missing address.
    if (records_.size() >= kMaxRecords) {
        forget_quiet(now);
    }
    PeerRecord& record = records_[address];
    record = after_peer_failure(record, settings_, now);
}

void PeerLimit::forget_quiet(std::int64_t now) {
    for (auto it = records_.begin(); it != records_.end();) {
        it = forgotten(it->second, settings_, now) ? records_.erase(it) : std::next(it);
    }
    // Still full of busy addresses: drop the least recent half rather than grow without bound.
    if (records_.size() >= kMaxRecords) {
        std::int64_t oldest = now;
        for (const auto& [address, record] : records_) {
            oldest = std::min(oldest, record.last_failure);
        }
        // Half of the time span, not of the entries: with now 1000 and oldest 900, records up to
        // 950 go. The oldest one always goes, so there is room afterwards.
        std::int64_t cut = oldest + (now - oldest) / 2;
        for (auto it = records_.begin(); it != records_.end();) {
            it = it->second.last_failure <= cut ? records_.erase(it) : std::next(it);
        }
    }
}

std::string address_of(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        auto close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    auto colon = peer.rfind(':');
    if (colon == std::string::npos || peer.find(':') != colon) {
        return peer;
    }
    return peer.substr(0, colon);
}

} // namespace otpd::policy

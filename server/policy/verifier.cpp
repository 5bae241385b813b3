#include "policy/verifier.h"

#include <algorithm>

namespace otpd::policy {

namespace {

std::int64_t distance(std::int64_t a, std::int64_t b) {
    return a > b ? a - b : b - a;
}

bool after_last(const UserState& state, std::int64_t counter) {
    return !state.last_counter || counter > *state.last_counter;
}

} // namespace

bool locked(const UserState& state, std::int64_t now) {
    return now < state.locked_until;
}

UserState after_failure(const UserState& state, const Settings& settings, std::int64_t now) {
    UserState next = state;
    next.failures = state.failures + 1;
    if (next.failures >= settings.max_failures) {
        // 30 s, 60 s, 120 s ... up to the cap; the shift is bounded so it cannot overflow.
        int doublings = std::min(next.failures - settings.max_failures, 40);
        std::int64_t delay = settings.lock_base_seconds;
        for (int i = 0; i < doublings && delay < settings.lock_max_seconds; ++i) {
            delay *= 2;
        }
        next.locked_until = now + std::min(delay, settings.lock_max_seconds);
    }
    return next;
}

UserState unlocked(const UserState& state) {
    UserState next = state;
    next.failures = 0;
    next.locked_until = 0;
    return next;
}

VerifyDecision decide_verify(const UserState& state, const Settings& settings,
                             std::int64_t now_counter, std::int64_t now,
                             const CounterMatch& match) {
    if (!state.registered_at) {
        return {VerifyOutcome::not_registered, state};
    }
    if (locked(state, now)) {
        return {VerifyOutcome::locked, state};
    }
    const std::int64_t centre = now_counter + state.drift;
    // A resync may have set the drift beyond max_drift: verifies then keep it where it is, and
    // take a passcode up to the window past it (the token's step ends when its clock says, not
    // ours) without moving the drift out, so that no run of verifies carries it further.
    const std::int64_t bound = std::max<std::int64_t>(settings.max_drift, distance(state.drift, 0));
    const bool resynced = distance(state.drift, 0) > settings.max_drift;
    auto in_range = [&](std::int64_t c) {
        return distance(c, now_counter) <= bound ||
               (resynced && distance(c, centre) <= settings.window);
    };
    std::optional<std::int64_t> fresh;
    std::optional<std::int64_t> replayed;
    std::optional<std::int64_t> beyond;
    auto consider = [&](std::int64_t c) {
        if (!match(c)) {
            return;
        }
        std::optional<std::int64_t>& slot = !after_last(state, c) ? replayed
                                            : in_range(c)         ? fresh
                                                                  : beyond;
        if (!slot || distance(c, centre) < distance(*slot, centre)) {
            slot = c;
        }
    };
    // Every counter of both windows is computed, so the time taken says nothing about where (or
    // whether) the passcode matched.
    for (std::int64_t c = centre - settings.window; c <= centre + settings.window; ++c) {
        consider(c);
    }
    for (std::int64_t c = now_counter - settings.window; c <= now_counter + settings.window; ++c) {
        if (distance(c, centre) > settings.window) {
            consider(c);
        }
    }
    if (fresh) {
        UserState next = unlocked(state);
        next.last_counter = *fresh;
        next.drift = std::clamp(*fresh - now_counter, -bound, bound);
        return {VerifyOutcome::accepted, next, *fresh};
    }
    if (replayed) {
        // A replayed passcode was valid once; it proves nothing either way, so it neither
        // counts as a guess nor resets the count.
        return {VerifyOutcome::replayed, state, *replayed};
    }
    if (beyond) {
        // The token's own passcode, but of a clock too far from ours: accepting it would let
        // whoever holds passcodes of the future carry the window away from the real token.
        return {VerifyOutcome::out_of_range, state, *beyond};
    }
    return {VerifyOutcome::refused, after_failure(state, settings, now)};
}

ResyncDecision decide_resync(const UserState& state, const Settings& settings,
                             std::int64_t now_counter, const CounterMatch& first,
                             const CounterMatch& second) {
    if (!state.registered_at) {
        return {ResyncOutcome::not_registered, state};
    }
    std::optional<std::int64_t> found;
    for (std::int64_t c = now_counter - settings.resync_range;
         c + 1 <= now_counter + settings.resync_range; ++c) {
        if (!after_last(state, c) || !first(c) || !second(c + 1)) {
            continue;
        }
        if (!found || distance(c, now_counter) < distance(*found, now_counter)) {
            found = c;
        }
    }
    if (!found) {
        return {ResyncOutcome::not_found, state};
    }
    // Two consecutive passcodes prove the token, so the lock it may have run into ends too.
    UserState next = unlocked(state);
    next.last_counter = *found + 1;
    next.drift = *found + 1 - now_counter;
    return {ResyncOutcome::synced, next};
}

bool repeatable(const UserState& state, const Settings& settings, std::int64_t now) {
    return state.registered_at && !state.last_counter && now >= *state.registered_at &&
           now - *state.registered_at < settings.retry_seconds;
}

RegisterDecision decide_registration(const UserState& state, const Settings& settings,
                                     std::int64_t now, const std::function<bool()>& code_matches) {
    if (locked(state, now)) {
        return {RegisterOutcome::locked, state};
    }
    if (!code_matches()) {
        return {RegisterOutcome::refused, after_failure(state, settings, now)};
    }
    if (!state.registered_at) {
        UserState next = unlocked(state);
        next.registered_at = now;
        return {RegisterOutcome::registered, next};
    }
    if (repeatable(state, settings, now)) {
        return {RegisterOutcome::repeated, unlocked(state)};
    }
    return {RegisterOutcome::code_used, state};
}

} // namespace otpd::policy

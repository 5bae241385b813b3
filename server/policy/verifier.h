// The verifier's rules: passcode window and drift, replay, lockout, the repeatable registration
// and resynchronisation. Pure decisions on a user's state and a time; the caller reads the
// state, asks here, and writes the result back only if the state has not changed meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace otpd::policy {

struct Settings {
    int window = 1; // steps accepted either side of the expected one
    // How far (in steps, either way) a verify may carry the drift from the server's clock. A
    // passcode of a counter beyond it is out of range even when it matches; only a resync takes
    // the drift further, and a verify then keeps it within what the resync set.
    int max_drift = 10;
    int max_failures = 5;                 // consecutive failures that start a lock
    std::int64_t lock_base_seconds = 30;  // the first lock; each further failure doubles it
    std::int64_t lock_max_seconds = 3600; // the longest lock
    std::int64_t retry_seconds = 600;     // a used code may register again this long
    int resync_range = 100;               // steps searched by a resynchronisation
};

// What the verifier keeps about one user besides the seed.
struct UserState {
    std::optional<std::int64_t> registered_at; // first use of the authorization code
    std::optional<std::int64_t> last_counter;  // counter of the last accepted passcode
    std::int64_t drift = 0;                    // steps between the token's clock and ours
    int failures = 0;                          // consecutive failed passcodes or codes
    std::int64_t locked_until = 0;             // unix seconds; no lock when in the past

    bool operator==(const UserState&) const = default;
};

bool locked(const UserState& state, std::int64_t now);

// True when the passcode (or code) being checked is the one of `counter`. Called only for the
// counters the rules allow, so that a locked user costs no HMAC.
using CounterMatch = std::function<bool(std::int64_t counter)>;

enum class VerifyOutcome { accepted, refused, replayed, locked, not_registered, out_of_range };

struct VerifyDecision {
    VerifyOutcome outcome;
    UserState next;
    std::int64_t counter = 0; // the accepted (or replayed, or out-of-range) counter
};

// `now_counter` is the counter of the server's clock. Two windows are searched: one centred on
// it plus drift, where the token's clock was last seen, and one on the server's clock itself,
// so that a drift carried off by passcodes of the future cannot keep the token's real ones out
// for longer than the steps it was carried. A match outside the drift bound is out of range: it
// changes nothing, as a replay does not.
VerifyDecision decide_verify(const UserState& state, const Settings& settings,
                             std::int64_t now_counter, std::int64_t now, const CounterMatch& match);

enum class ResyncOutcome { synced, not_found, not_registered };

struct ResyncDecision {
    ResyncOutcome outcome;
    UserState next;
};

// Looks for c with `first(c)` and `second(c + 1)` within resync_range steps of the server's
// clock and after the last accepted counter; the nearest such c wins.
ResyncDecision decide_resync(const UserState& state, const Settings& settings,
                             std::int64_t now_counter, const CounterMatch& first,
                             const CounterMatch& second);

enum class RegisterOutcome { registered, repeated, code_used, refused, locked };

struct RegisterDecision {
    RegisterOutcome outcome;
    UserState next;
};

// `code_matches` is asked only when the user is not locked.
RegisterDecision decide_registration(const UserState& state, const Settings& settings,
                                     std::int64_t now, const std::function<bool()>& code_matches);

// True while a used code may still register again: inside the retry time and before any
// passcode of that registration has been accepted.
bool repeatable(const UserState& state, const Settings& settings, std::int64_t now);

// The failure count and lock after one more failure at `now`.
UserState after_failure(const UserState& state, const Settings& settings, std::int64_t now);

UserState unlocked(const UserState& state);

} // namespace otpd::policy

// The verifier's rules as tables: a state, a time and what the token would show, in; the
// outcome and the next state, out. Passcode matching is a stand-in: "the token shows the
// passcode of counter T" is `c == T`.
#include "policy/peer_limit.h"
#include "policy/verifier.h"
#include "service/serve_config.h"

#include <gtest/gtest.h>

#include <optional>

namespace otpd_test {
namespace {

using namespace otpd::policy;

// Base time in seconds. The cases pass times as offsets from it instead of reading a clock.
constexpr std::int64_t kNow = 1'700'000'000;
// The current step, handed to the decisions as its own argument and not worked out from kNow.
// Expected counters are written as distances from it.
constexpr std::int64_t kCounter = 1000;

// A user registered an hour before kNow; the defaults mean no passcode accepted yet, no drift, no
// failures and no lock.
UserState registered(std::optional<std::int64_t> last = std::nullopt, std::int64_t drift = 0,
                     int failures = 0, std::int64_t locked_until = 0) {
    UserState s;
    s.registered_at = kNow - 3600;
    s.last_counter = last;
    s.drift = drift;
    s.failures = failures;
    s.locked_until = locked_until;
    return s;
}

// A matcher for one counter. With nullopt it matches nothing, which is how the tables write a
// wrong passcode. The counter is captured by value, so the matcher stays valid after this returns.
CounterMatch shows(std::optional<std::int64_t> counter) {
    return [counter](std::int64_t c) { return counter && c == *counter; };
}

TEST(Verifier, WindowDriftAndReplay) {
    struct Case {
        const char* name;
        UserState state;
        int window;
        std::optional<std::int64_t> token; // the counter whose passcode is given
        VerifyOutcome outcome;
        std::optional<std::int64_t> last; // afterwards
        std::int64_t drift;               // afterwards
    } cases[] = {
        {"current step", registered(), 1, kCounter, VerifyOutcome::accepted, kCounter, 0},
        {"one step late", registered(), 1, kCounter - 1, VerifyOutcome::accepted, kCounter - 1, -1},
        {"one step ahead", registered(), 1, kCounter + 1, VerifyOutcome::accepted, kCounter + 1, 1},
        {"outside the window", registered(), 1, kCounter + 2, VerifyOutcome::refused, {}, 0},
        {"window 0", registered(), 0, kCounter + 1, VerifyOutcome::refused, {}, 0},
        {"wider window", registered(), 3, kCounter - 3, VerifyOutcome::accepted, kCounter - 3, -3},
        // The window follows the drift learned from the last accepted passcode.
        {"centred on the drift", registered(kCounter - 20, 5), 1, kCounter + 6,
         VerifyOutcome::accepted, kCounter + 6, 6},
        // The server's own clock is searched too, and a passcode there brings the drift home.
        {"back on our clock", registered(kCounter - 20, 5), 1, kCounter, VerifyOutcome::accepted,
         kCounter, 0},
        {"between the two windows", registered(kCounter - 20, 5), 1, kCounter + 2,
         VerifyOutcome::refused, kCounter - 20, 5},
        {"same step again", registered(kCounter), 1, kCounter, VerifyOutcome::replayed, kCounter,
         0},
        {"an earlier step", registered(kCounter), 1, kCounter - 1, VerifyOutcome::replayed,
         kCounter, 0},
        {"the next step", registered(kCounter), 1, kCounter + 1, VerifyOutcome::accepted,
         kCounter + 1, 1},
        {"no passcode at all", registered(), 1, std::nullopt, VerifyOutcome::refused, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.window = c.window;
        auto d = decide_verify(c.state, settings, kCounter, kNow, shows(c.token));
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.next.last_counter, c.last);
        EXPECT_EQ(d.next.drift, c.drift);
        EXPECT_EQ(d.next.failures, c.outcome == VerifyOutcome::refused ? 1 : 0);
    }
}

TEST(Verifier, TheDriftStaysWithinItsBound) {
    struct Case {
        const char* name;
        UserState state;
        int window;
        int max_drift;
        std::int64_t token; // the counter whose passcode is given
        VerifyOutcome outcome;
        std::int64_t drift; // afterwards
    } cases[] = {
        {"up to the bound", registered(kCounter + 9, 9), 1, 10, kCounter + 10,
         VerifyOutcome::accepted, 10},
        {"one step past it", registered(kCounter + 10, 10), 1, 10, kCounter + 11,
         VerifyOutcome::out_of_range, 10},
        {"one step past it, behind", registered(kCounter - 20, -10), 1, 10, kCounter - 11,
         VerifyOutcome::out_of_range, -10},
        {"a wide window reaches no further", registered(), 3, 1, kCounter + 2,
         VerifyOutcome::out_of_range, 0},
        {"no drift at all", registered(), 1, 0, kCounter + 1, VerifyOutcome::out_of_range, 0},
        {"no drift, our own step", registered(), 1, 0, kCounter, VerifyOutcome::accepted, 0},
        // A resync took the drift to 70: verifies follow it there, and a passcode a step past it
        // is taken (the token's steps end when its clock says), but the drift stays.
        {"at a resynced drift", registered(kCounter + 69, 70), 1, 10, kCounter + 70,
         VerifyOutcome::accepted, 70},
        {"back from a resynced drift", registered(kCounter + 60, 70), 1, 10, kCounter + 69,
         VerifyOutcome::accepted, 69},
        {"a step past a resynced drift", registered(kCounter + 60, 70), 1, 10, kCounter + 71,
         VerifyOutcome::accepted, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.window = c.window;
        settings.max_drift = c.max_drift;
        auto d = decide_verify(c.state, settings, kCounter, kNow, shows(c.token));
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.next.drift, c.drift);
        if (c.outcome == VerifyOutcome::out_of_range) {
            // The token's passcode, not a guess: nothing changes, not even the failure count.
            EXPECT_EQ(d.next, c.state);
            EXPECT_EQ(d.counter, c.token);
        }
    }
}

// Whoever holds passcodes of the future walks the drift one step a passcode, as far as the
// bound; the real token's passcodes count again once our clock passes the last one taken.
TEST(Verifier, AWalkIntoTheFutureStopsAtTheBound) {
    Settings settings; // window 1, max drift 10
    UserState state = registered();
    int accepted = 0;
    for (std::int64_t ahead = 1; ahead <= 30; ++ahead) {
        auto d = decide_verify(state, settings, kCounter, kNow, shows(kCounter + ahead));
        if (d.outcome == VerifyOutcome::accepted) {
            ++accepted;
        } else {
            EXPECT_EQ(d.outcome, ahead == settings.max_drift + 1 ? VerifyOutcome::out_of_range
                                                                 : VerifyOutcome::refused)
                << ahead;
        }
        state = d.next;
        state.failures = 0; // keep walking past the lock the wrong ones would start
    }
    EXPECT_EQ(accepted, settings.max_drift);
    EXPECT_EQ(state.drift, settings.max_drift);
    // Until our clock passes the walked-to step, the real token's passcodes are behind the
    // last accepted one; after it, the first one is taken and the drift comes home.
    const std::int64_t later = kCounter + settings.max_drift + 1;
    EXPECT_EQ(decide_verify(state, settings, kCounter, kNow, shows(kCounter)).outcome,
              VerifyOutcome::replayed);
    auto home = decide_verify(state, settings, later, kNow + 330, shows(later));
    EXPECT_EQ(home.outcome, VerifyOutcome::accepted);
    EXPECT_EQ(home.next.drift, 0);
}

// After a resync far out, passcodes a step ahead each time are taken, yet the drift they leave
// is the resync's: the last accepted step never gets more than a window past it.
TEST(Verifier, AWalkFromAResyncedDriftGoesNoFurther) {
    Settings settings; // window 1, max drift 10
    UserState state = registered(kCounter + 70, 70);
    for (std::int64_t ahead = 71; ahead <= 80; ++ahead) {
        auto d = decide_verify(state, settings, kCounter, kNow, shows(kCounter + ahead));
        EXPECT_EQ(d.outcome, ahead == 71 ? VerifyOutcome::accepted : VerifyOutcome::refused)
            << ahead;
        EXPECT_EQ(d.next.drift, 70) << ahead;
        state = unlocked(d.next);
    }
    EXPECT_EQ(state.last_counter, kCounter + 71);
}

TEST(Verifier, ANearerFreshMatchWinsOverAReplayedOne) {
    // Two counters of the window give the same passcode; only the one after the last counts.
    Settings settings;
    auto both = [](std::int64_t c) { return c == kCounter - 1 || c == kCounter + 1; };
    // The last accepted counter is 999 and the token matches both 999 and 1001. A search that
    // stopped at its first match could report a replay of 999; it has to go on and find 1001.
    auto d = decide_verify(registered(kCounter - 1), settings, kCounter, kNow, both);
    EXPECT_EQ(d.outcome, VerifyOutcome::accepted);
    EXPECT_EQ(d.next.last_counter, kCounter + 1);
}

// Walks one user through a run of wrong passcodes. The fifth failure locks for 30 s, and each
// later one doubles that: 60, 120 and so on to 1920, after which 3840 is cut to 3600. Refused
// attempts from t+34 on fall exactly when the previous lock ends, which pins down that a lock no
// longer holds at locked_until itself.
TEST(Verifier, LockoutDoublesUpToItsCapAndSuccessResets) {
    Settings settings; // 5 failures, 30 s doubling to 3600 s
    // In the locked rows locked_for is what remains of the running lock: set at t+4 for 30 s it
    // ends at t+34, so 29 s remain at t+5 and 1 s at t+33.
    struct Step {
        std::int64_t at;                   // seconds after kNow
        std::optional<std::int64_t> token; // nullopt: a wrong passcode
        VerifyOutcome outcome;
        int failures;
        std::int64_t locked_for; // locked_until - (kNow + at), 0 when no new lock
    } steps[] = {
        {0, {}, VerifyOutcome::refused, 1, 0},
        {1, {}, VerifyOutcome::refused, 2, 0},
        {2, {}, VerifyOutcome::refused, 3, 0},
        {3, {}, VerifyOutcome::refused, 4, 0},
        {4, {}, VerifyOutcome::refused, 5, 30},
        // Locked: not even the right passcode is looked at.
        {5, kCounter, VerifyOutcome::locked, 5, 29},
        {33, {}, VerifyOutcome::locked, 5, 1},
        {34, {}, VerifyOutcome::refused, 6, 60},
        {94, {}, VerifyOutcome::refused, 7, 120},
        {214, {}, VerifyOutcome::refused, 8, 240},
        {454, {}, VerifyOutcome::refused, 9, 480},
        {934, {}, VerifyOutcome::refused, 10, 960},
        {1894, {}, VerifyOutcome::refused, 11, 1920},
        {3814, {}, VerifyOutcome::refused, 12, 3600},
        {7414, {}, VerifyOutcome::refused, 13, 3600},
        {11014, kCounter, VerifyOutcome::accepted, 0, 0},
    };
    // Carried from step to step, so the rows depend on their order, and a new row changes the
    // failure counts expected after it.
    UserState state = registered();
    for (const auto& s : steps) {
        SCOPED_TRACE("t+" + std::to_string(s.at));
        // Set when the matcher is called. While a lock holds it must stay false, since the lock
        // has to decide before a passcode is compared.
        bool asked = false;
        auto match = [&](std::int64_t c) {
            asked = true;
            return s.token && c == *s.token;
        };
        auto d = decide_verify(state, settings, kCounter, kNow + s.at, match);
        EXPECT_EQ(d.outcome, s.outcome);
        EXPECT_EQ(asked, s.outcome != VerifyOutcome::locked);
        EXPECT_EQ(d.next.failures, s.failures);
        // Success must end the lock as well as clear the count; a lock left standing would shut
        // out the user who has just verified.
        if (s.outcome == VerifyOutcome::accepted) {
            EXPECT_FALSE(locked(d.next, kNow + s.at));
        } else if (s.locked_for > 0) {
            EXPECT_EQ(d.next.locked_until - (kNow + s.at), s.locked_for);
        }
        state = d.next;
    }
}

// Two failures allowed, a 10 s base and a 15 s cap: the first failure sets no lock, the second
// locks for 10 s, and the third would double to 20 s but is cut to 15. As it comes at kNow + 10,
// that lock ends at kNow + 25.
TEST(Verifier, SettingsChangeTheLock) {
    Settings settings;
    settings.max_failures = 2;
    settings.lock_base_seconds = 10;
    settings.lock_max_seconds = 15;
    UserState s = after_failure(registered(), settings, kNow);
    EXPECT_EQ(s.locked_until, 0);
    s = after_failure(s, settings, kNow);
    EXPECT_EQ(s.locked_until, kNow + 10);
    s = after_failure(s, settings, kNow + 10);
    EXPECT_EQ(s.locked_until, kNow + 25);
    // A huge failure count neither overflows nor passes the cap.
    s.failures = 1'000'000;
    // The lock held before this call ran to kNow + 25, yet the result is kNow + 15: a new lock is
    // counted from the failure's own time and replaces the old end, even when that was later.
    EXPECT_EQ(after_failure(s, settings, kNow).locked_until, kNow + 15);
    // Both the count and the lock must go. If the count stayed, the next wrong passcode would lock
    // the user again at once.
    EXPECT_EQ(unlocked(s).failures, 0);
    EXPECT_FALSE(locked(unlocked(s), kNow));
}

// The matcher would accept the current step, so the missing registration alone decides the
// outcome. The state must come back unchanged, with no failure counted against a user who does not
// exist yet.
TEST(Verifier, UnregisteredUsersHaveNoPasscodes) {
    auto d = decide_verify(UserState{}, Settings{}, kCounter, kNow, shows(kCounter));
    EXPECT_EQ(d.outcome, VerifyOutcome::not_registered);
    EXPECT_EQ(d.next, UserState{});
}

// With default settings the rows put the reach at 100 steps either way, and both passcodes must
// lie inside it: -100 and -99 are found, 100 and 101 are not. The second passcode has to belong to
// the step right after the first, and a pair ending at the last accepted counter is not taken.
TEST(Resync, FindsTwoConsecutivePasscodes) {
    struct Case {
        const char* name;
        UserState state;
        std::optional<std::int64_t> first, second;
        ResyncOutcome outcome;
        // Distance of the second passcode from kCounter, as that one becomes the last used: 1070
        // and 1071 give 71.
        std::int64_t drift;
    } cases[] = {
        {"70 steps ahead", registered(), kCounter + 70, kCounter + 71, ResyncOutcome::synced, 71},
        {"100 steps behind", registered(), kCounter - 100, kCounter - 99, ResyncOutcome::synced,
         -99},
        {"the pair reaches past the range", registered(), kCounter + 100, kCounter + 101,
         ResyncOutcome::not_found, 0},
        {"not consecutive", registered(), kCounter + 5, kCounter + 7, ResyncOutcome::not_found, 0},
        {"in the wrong order", registered(), kCounter + 6, kCounter + 5, ResyncOutcome::not_found,
         0},
        {"already used", registered(kCounter + 10), kCounter + 9, kCounter + 10,
         ResyncOutcome::not_found, 0},
        {"ends a lock", registered({}, 0, 7, kNow + 900), kCounter - 40, kCounter - 39,
         ResyncOutcome::synced, -39},
        {"not registered", UserState{}, kCounter, kCounter + 1, ResyncOutcome::not_registered, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No current time is passed in. The "ends a lock" row has a lock with 900 s still to run
        // and expects the resync to succeed and clear it.
        auto d = decide_resync(c.state, Settings{}, kCounter, shows(c.first), shows(c.second));
        EXPECT_EQ(d.outcome, c.outcome);
        if (c.outcome == ResyncOutcome::synced) {
            EXPECT_EQ(d.next.drift, c.drift);
            EXPECT_EQ(d.next.last_counter, kCounter + c.drift);
            EXPECT_EQ(d.next.failures, 0);
            EXPECT_FALSE(locked(d.next, kNow));
        } else {
            // A failed resync must leave the whole state alone, including the failure count, the
            // lock and the drift.
            EXPECT_EQ(d.next, c.state);
        }
    }
}

// A right code used again within 600 s of the first use is answered as a repeat: at 599 s it still
// is, at 600 s the code counts as used. An accepted passcode ends that allowance early, which is
// what the `verified` state is for.
TEST(Registration, RetryTimeFirstPasscodeLockAndWrongCodes) {
    Settings settings; // retry 600 s
    UserState fresh;
    UserState used;
    used.registered_at = kNow;
    UserState verified = used;
    verified.last_counter = kCounter;
    // The lock ends at kNow + 30, so the rows at 30 test its very end. The five failures outlive
    // it: a wrong code then makes six, while a right one resets the count to 0.
    UserState locked_user;
    locked_user.failures = 5;
    locked_user.locked_until = kNow + 30;
    struct Case {
        const char* name;
        UserState state;
        std::int64_t at;
        bool code_right;
        RegisterOutcome outcome;
        int failures;
    } cases[] = {
        {"first use", fresh, 0, true, RegisterOutcome::registered, 0},
        {"wrong code", fresh, 0, false, RegisterOutcome::refused, 1},
        {"again at once", used, 1, true, RegisterOutcome::repeated, 0},
        {"again just inside", used, 599, true, RegisterOutcome::repeated, 0},
        {"again after the retry time", used, 600, true, RegisterOutcome::code_used, 0},
        {"again after a passcode", verified, 1, true, RegisterOutcome::code_used, 0},
        {"wrong code after use", used, 1, false, RegisterOutcome::refused, 1},
        {"locked, right code", locked_user, 0, true, RegisterOutcome::locked, 5},
        {"lock over", locked_user, 30, true, RegisterOutcome::registered, 0},
        {"lock over, wrong again", locked_user, 30, false, RegisterOutcome::refused, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // The code check is passed as a callback so the test can see whether it ran. It has to run
        // for codes already used too, because a wrong code then is a refusal and a failure, not a
        // repeat.
        auto d = decide_registration(c.state, settings, kNow + c.at, [&] {
            asked = true;
            return c.code_right;
        });
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.next.failures, c.failures);
        EXPECT_EQ(asked, c.outcome != RegisterOutcome::locked);
        if (c.outcome == RegisterOutcome::registered) {
            EXPECT_EQ(d.next.registered_at, kNow + c.at);
        }
        if (c.outcome == RegisterOutcome::repeated) {
            // The retry time runs from the first use; repeating does not extend it.
            EXPECT_EQ(d.next.registered_at, c.state.registered_at);
        }
    }
}

TEST(PeerLimit, SlowsThenRefusesThenForgets) {
    // serve's: 10 at full speed, refused at 30, forgotten after 1 h
    PeerLimitSettings settings = otpd::kPeerLimitDefaults;
    PeerRecord record;
    std::int64_t t = kNow;
    for (int i = 0; i < settings.slow_after; ++i) {
        EXPECT_EQ(judge_peer(record, settings, t), PeerVerdict::allow) << i;
        record = after_peer_failure(record, settings, t);
    }
    // Now each attempt must wait 1 s, 2 s, 4 s ... after the last wrong code.
    struct Wait {
        std::int64_t after;
        PeerVerdict verdict;
    } waits[] = {{0, PeerVerdict::wait}, {1, PeerVerdict::allow}};
    for (const auto& w : waits) {
        EXPECT_EQ(judge_peer(record, settings, t + w.after), w.verdict) << w.after;
    }
    record = after_peer_failure(record, settings, ++t);
    EXPECT_EQ(judge_peer(record, settings, t + 1), PeerVerdict::wait);
    EXPECT_EQ(judge_peer(record, settings, t + 2), PeerVerdict::allow);
    while (record.failures < settings.refuse_after) {
        t += 60;
        EXPECT_EQ(judge_peer(record, settings, t), PeerVerdict::allow) << record.failures;
        record = after_peer_failure(record, settings, t);
    }
    EXPECT_EQ(judge_peer(record, settings, t + 3599), PeerVerdict::refuse);
    EXPECT_EQ(judge_peer(record, settings, t + 3600), PeerVerdict::allow);
    EXPECT_EQ(after_peer_failure(record, settings, t + 3600).failures, 1);
}

TEST(PeerLimit, CountsPerAddress) {
    PeerLimitSettings settings = otpd::kPeerLimitDefaults;
    settings.slow_after = 1;
    settings.refuse_after = 2;
    PeerLimit limit(settings);
    limit.failed("10.0.0.1", kNow);
    limit.failed("10.0.0.1", kNow);
    EXPECT_EQ(limit.judge("10.0.0.1", kNow), PeerVerdict::refuse);
    EXPECT_EQ(limit.judge("10.0.0.2", kNow), PeerVerdict::allow);
    EXPECT_EQ(address_of("127.0.0.1:40000"), "127.0.0.1");
    EXPECT_EQ(address_of("[::1]:40000"), "::1");
    EXPECT_EQ(address_of("::1"), "::1");
}

} // namespace
} // namespace otpd_test

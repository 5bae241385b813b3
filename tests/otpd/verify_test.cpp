// `verify`, `resync` and `unlock` against passcodes computed here, independently, the way the
// token makes them; the clock is set with --time, so locks run out without any waiting.
#include "otpd_fixture.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace otpd_test {
namespace {

// Changes only the last digit, so the length stays valid: "123451" becomes "123452" and "123459"
// becomes "123450". The code must not be empty.
std::string other_passcode(std::string code) {
    code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
    return code;
}

// The time at which the token's counter is 0.
constexpr std::int64_t kEpoch = 946652400;
// Lies 20 s into its step: 1700000000 - 946652400 = 753347600 = 25111586 * 30 + 20. The next step
// therefore begins at kAt + 10, not at kAt + 30.
constexpr std::int64_t kAt = 1700000000;
constexpr std::uint32_t kCounter = 25111586; // of kAt in 30 s steps

// Exit codes of `verify`. Code 2, for a bad command line, is written out where a test expects it.
constexpr int kAccepted = 0;
constexpr int kRefused = 1;
constexpr int kReplayed = 3;
constexpr int kLocked = 4;

class VerifyTest : public BackendTest {
  protected:
    // Enrolls and registers `user` through the server, so its token holds the seed.
    Bytes registered(const std::string& user, const std::string& step = "30",
                     const std::string& digits = "6") {
        // The first call in a test starts the server and later calls reuse it, so one test can
        // register several users.
        enroll(user, "code-1234", {"--step", step, "--digits", digits});
        if (!server_) {
            server_ = serve();
        }
        auto reg = register_token(server_->port(), user, "code-1234");
        EXPECT_TRUE(reg && reg->result() == "PB0000");
        // Read back only after registration, so tests compute passcodes from the seed the server
        // has stored.
        return read_user(db, user)->seed;
    }

    // Runs the command once with the clock set to `at`; `extra` goes last and carries options such
    // as --window.
    int verify(const std::string& user, const std::string& code, std::int64_t at,
               std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"verify",          "--db", db, user, code, "--time",
                                         std::to_string(at)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_otpd(args).exit_code;
    }

    std::string show(const std::string& user, std::int64_t at) {
        return run_otpd({"show", "--db", db, user, "--time", std::to_string(at)}).out;
    }

    std::unique_ptr<ServerProcess> server_;
};

TEST_P(VerifyTest, AcceptsThePasscodeOfTheCurrentStep) {
    struct Case {
        const char* step;
        const char* digits;
        std::int64_t time;
        // Signed, because a time before the epoch can give a negative counter: -45 / 30 is -1,
        // while -10 / 30 is 0.
        std::int32_t counter;
    } cases[] = {
        {"30", "6", 1700000000, 25111586},
        {"15", "7", 1700000000, 50223173},
        {"60", "8", 1700000000, 12555793},
        {"30", "6", kEpoch + 29, 0},
        {"30", "6", kEpoch + 30, 1},
        // Before the epoch the division truncates toward zero: counter 0 spans two steps.
        {"30", "6", kEpoch - 10, 0},
        {"30", "8", kEpoch - 45, -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " s, " + c.digits +
                     " digits, t=" + std::to_string(c.time));
        std::string user = "user" + std::to_string(n++);
        Bytes seed = registered(user, c.step, c.digits);
        // The cast turns -1 into 0xFFFFFFFF, whose four bytes are what the HMAC covers.
        std::string code =
            token_passcode(seed, static_cast<std::uint32_t>(c.counter), std::atoi(c.digits));
        // Catches a passcode that has lost its leading zeros.
        ASSERT_EQ(code.size(), static_cast<std::size_t>(std::atoi(c.digits)));
        // With window 0 only the exact counter can match. The wrong passcode goes first, which
        // also shows that a refusal does not use up the step.
        EXPECT_EQ(verify(user, other_passcode(code), c.time, {"--window", "0"}), kRefused);
        EXPECT_EQ(verify(user, code, c.time, {"--window", "0"}), kAccepted);
    }
}

TEST_P(VerifyTest, WindowAcceptsNeighbouringSteps) {
    struct Case {
        // Empty leaves the option out, so the default applies; the rows show that it reaches one
        // step each way and not two.
        std::vector<std::string> window;
        int offset;
        int expected;
    } cases[] = {
        {{"--window", "0"}, 0, kAccepted},
        {{"--window", "0"}, 1, kRefused},
        {{"--window", "0"}, -1, kRefused},
        {{}, 1, kAccepted},
        {{}, -1, kAccepted},
        {{}, 2, kRefused},
        {{"--window", "2"}, -2, kAccepted},
        {{"--window", "2"}, 3, kRefused},
    };
    int n = 0;
    for (const auto& w : cases) {
        SCOPED_TRACE((w.window.empty() ? "default" : w.window[1]) + " window, offset " +
                     std::to_string(w.offset));
        // A fresh token each time: an accepted passcode moves the window.
        std::string user = "w" + std::to_string(n++);
        Bytes seed = registered(user);
        // Unsigned addition wraps, so an offset of -1 gives kCounter - 1 as intended.
        std::string code = token_passcode(seed, kCounter + static_cast<std::uint32_t>(w.offset), 6);
        EXPECT_EQ(verify(user, code, kAt, w.window), w.expected);
    }
}

TEST_P(VerifyTest, APasscodeIsAcceptedOnce) {
    Bytes seed = registered("alice");
    // The passcode `offset` steps from the step of kAt, whatever time it is later sent at.
    auto at = [&](int offset) { return token_passcode(seed, kCounter + offset, 6); };
    struct Case {
        const char* what;
        std::string passcode;
        std::int64_t time;
        int expected;
    } cases[] = {
        {"the current step", at(0), kAt, kAccepted},
        {"the same passcode again", at(0), kAt, kReplayed},
        {"the same passcode a step later", at(0), kAt + 30, kReplayed},
        {"the step before, still in the window", at(-1), kAt, kReplayed},
        {"the next step", at(1), kAt + 30, kAccepted},
        {"the next step again", at(1), kAt + 30, kReplayed},
        {"a wrong passcode", other_passcode(at(2)), kAt + 60, kRefused},
        {"the step after that", at(2), kAt + 60, kAccepted},
    };
    // The rows share alice's state and must run in order. Accepting a counter also retires the
    // ones below it, which is why the step before counts as replayed although it was never sent.
    // The wrong passcode for step +2 leaves that step usable for the last row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify("alice", c.passcode, c.time), c.expected);
    }
    // A replay is not a guess: it leaves the failure count alone.
    EXPECT_NE(show("alice", kAt + 60).find("failures:   0 in a row"), std::string::npos);
}

TEST_P(VerifyTest, RacingVerificationsOfOnePasscodeAcceptItOnce) {
    Bytes seed = registered("alice");
    const std::string code = token_passcode(seed, kCounter, 6);
    constexpr int kRacers = 8;
    // -1 is no expected exit code, so a racer that stored nothing would show up in the counts.
    std::vector<int> exits(kRacers, -1);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
        // `i` is captured by value because the loop changes it while the threads run. Each thread
        // writes only its own element, so the vector needs no lock.
        racers.emplace_back([&, i] { exits[i] = verify("alice", code, kAt); });
    }
    for (auto& t : racers) {
        t.join();
    }
    // The two counts add up to all eight racers, so none may end with another code, such as one
    // for a busy database.
    EXPECT_EQ(std::count(exits.begin(), exits.end(), kAccepted), 1);
    EXPECT_EQ(std::count(exits.begin(), exits.end(), kReplayed), kRacers - 1);
}

TEST_P(VerifyTest, FailuresLockTheUserUntilTheDelayOrUnlock) {
    // The token's passcode for the step of time t, and one that is not.
    auto right_at = [](const Bytes& seed, std::int64_t t) {
        // The right passcode changes as the table advances: kAt + 4 is still in step 25111586, kAt
        // + 34 is in 25111587.
        return token_passcode(seed, static_cast<std::uint32_t>((t - kEpoch) / 30), 6);
    };
    Bytes seed = registered("alice");
    struct Case {
        std::int64_t after; // seconds after kAt
        bool right;
        int expected;
    } cases[] = {
        {0, false, kRefused},
        {1, false, kRefused},
        {2, false, kRefused},
        {3, false, kRefused},
        // The fifth failure locks for 30 s; inside the lock even the right passcode is refused.
        {4, false, kRefused},
        {5, true, kLocked},
        {33, true, kLocked},
        // The lock is over; one more failure locks again, for twice as long.
        {34, false, kRefused},
        {35, true, kLocked},
        {93, true, kLocked},
        {94, true, kAccepted},
    };
    // Each row builds on the failures before it. The lock set at +4 runs to +34 and the one set at
    // +34 runs 60 s to +94, so a lock is already over at its end time. +93 and +94 fall in the
    // same step, so a passcode refused during a lock is not used up.
    for (const auto& c : cases) {
        SCOPED_TRACE("t+" + std::to_string(c.after) + (c.right ? " right" : " wrong"));
        std::string right = right_at(seed, kAt + c.after);
        EXPECT_EQ(verify("alice", c.right ? right : other_passcode(right), kAt + c.after),
                  c.expected);
    }

    // The settings: 2 failures lock for 100 s; unlock ends it at once.
    Bytes bob = registered("bob");
    // The limits are passed to each verify call, so every call for bob has to repeat them.
    const std::vector<std::string> strict = {"--max-failures", "2", "--lock-seconds", "100"};
    EXPECT_EQ(verify("bob", other_passcode(right_at(bob, kAt)), kAt, strict), kRefused);
    EXPECT_EQ(verify("bob", other_passcode(right_at(bob, kAt)), kAt, strict), kRefused);
    // The last second of the lock, which runs from kAt to kAt + 100.
    EXPECT_EQ(verify("bob", right_at(bob, kAt + 99), kAt + 99, strict), kLocked);
    std::string shown = show("bob", kAt + 50);
    EXPECT_NE(shown.find("failures:   2 in a row"), std::string::npos) << shown;
    EXPECT_NE(shown.find("lock:       locked until"), std::string::npos) << shown;
    CommandResult unlocked = run_otpd({"unlock", "--db", db, "bob"});
    EXPECT_EQ(unlocked.exit_code, 0) << unlocked.err;
    EXPECT_NE(show("bob", kAt + 50).find("lock:       none"), std::string::npos);
    // At +50 the lock would still hold, so only the unlock can explain this acceptance.
    EXPECT_EQ(verify("bob", right_at(bob, kAt + 50), kAt + 50, strict), kAccepted);
    // An unknown user is an error for unlock, not a silent success.
    EXPECT_EQ(run_otpd({"unlock", "--db", db, "nobody"}).exit_code, 1);
}

TEST_P(VerifyTest, TheWindowFollowsTheTokensDrift) {
    Bytes seed = registered("alice");
    auto at = [&](int offset) { return token_passcode(seed, kCounter + offset, 6); };
    struct Case {
        const char* what;
        int token_offset; // where the token's clock is, in steps from ours
        std::int64_t time;
        int expected;
    } cases[] = {
        {"a token one step ahead", 1, kAt, kAccepted},
        // Centred on +1 now: +2 at the same server step is within the window.
        {"then two steps ahead", 2, kAt, kAccepted},
        {"then three", 3, kAt, kAccepted},
        // Far from our clock, but one step from the drift learned so far.
        {"then four", 4, kAt, kAccepted},
        // Our own clock is searched too: its step is behind the last accepted one...
        {"back on our clock, behind the last accepted step", 1, kAt + 30, kReplayed},
        // ... until the clock passes it.
        {"back on our clock, past it", 5, kAt + 150, kAccepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify("alice", at(c.token_offset), c.time), c.expected);
    }
    EXPECT_NE(show("alice", kAt).find("drift:      0 steps"), std::string::npos)
        << show("alice", kAt);
}

// Passcodes of the future, computed from the known seed, carry the drift step by step as far as
// --max-drift and no further; the token's real passcode is taken again once our clock is past
// the last step they took.
TEST_P(VerifyTest, PasscodesOfTheFutureCarryTheDriftNoFurtherThanTheBound) {
    Bytes seed = registered("alice");
    auto at = [&](int offset) { return token_passcode(seed, kCounter + offset, 6); };
    for (int ahead = 1; ahead <= 10; ++ahead) {
        EXPECT_EQ(verify("alice", at(ahead), kAt), kAccepted) << ahead;
    }
    CommandResult past =
        run_otpd({"verify", "--db", db, "alice", at(11), "--time", std::to_string(kAt), "--json"});
    EXPECT_EQ(past.exit_code, kRefused);
    EXPECT_NE(past.out.find("\"outcome\":\"out-of-range\""), std::string::npos) << past.out;
    EXPECT_NE(past.err.find("11 steps from the server's clock"), std::string::npos) << past.err;
    for (int ahead : {12, 100, 1000}) {
        EXPECT_EQ(verify("alice", at(ahead), kAt), kRefused) << ahead;
    }
    EXPECT_NE(show("alice", kAt).find("drift:      +10 steps"), std::string::npos);
    // A narrower bound stops the same walk sooner.
    EXPECT_EQ(verify("alice", at(11), kAt, {"--max-drift", "11"}), kAccepted);
    EXPECT_EQ(verify("alice", at(12), kAt, {"--max-drift", "11"}), kRefused);
    EXPECT_EQ(verify("alice", at(0), kAt + 12 * 30, {"--max-drift", "x"}), 2);
    EXPECT_EQ(verify("alice", at(12), kAt + 12 * 30), kAccepted);
    EXPECT_NE(show("alice", kAt + 12 * 30).find("drift:      0 steps"), std::string::npos);

    // Seen in a window wide enough, passcodes past the bound are the token's and still refused,
    // and they move nothing: the real token's passcode of our next step is taken.
    const std::vector<std::string> wide = {"--window", "15"};
    for (int ahead : {11, 15}) {
        EXPECT_EQ(verify("alice", at(12 + ahead), kAt + 12 * 30, wide), kRefused) << ahead;
    }
    EXPECT_EQ(verify("alice", at(13), kAt + 13 * 30, wide), kAccepted);
}

TEST_P(VerifyTest, ResyncFindsAFarDriftedToken) {
    Bytes seed = registered("alice");
    auto at = [&](int offset) { return token_passcode(seed, kCounter + offset, 6); };
    // Sends two passcodes, both at kAt, and returns the exit code: 0 when the pair is found, 1
    // when it is not, 2 for a bad option.
    auto resync = [&](const std::string& a, const std::string& b,
                      std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"resync", "--db", db,       "alice",
                                         a,        b,      "--time", std::to_string(kAt)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_otpd(args).exit_code;
    };
    // The token runs 60 steps (half an hour) ahead: plain verification cannot find it.
    EXPECT_EQ(verify("alice", at(60), kAt), kRefused);
    struct Case {
        const char* what;
        std::string first, second;
        std::vector<std::string> extra;
        int expected;
    } cases[] = {
        {"not consecutive", at(60), at(62), {}, 1},
        {"beyond a narrower range", at(60), at(61), {"--range", "50"}, 1},
        {"consecutive within 100 steps", at(60), at(61), {}, 0},
        {"the same pair again", at(60), at(61), {}, 1},
    };
    // The two failing rows come first so that they cannot profit from a successful resync. The
    // last row repeats the pair after its counters have been used, so it must fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resync(c.first, c.second, c.extra), c.expected);
    }
    // The drift is that of the second passcode, the later of the pair.
    EXPECT_NE(run_otpd({"show", "--db", db, "alice"}).out.find("drift:      +61 steps"),
              std::string::npos);
    // Later checks are centred on the token's clock; the resync's passcodes count as used.
    EXPECT_EQ(verify("alice", at(61), kAt), kReplayed);
    // One step later the server's own step is +1, so a drift of 61 puts the centre exactly on +62.
    EXPECT_EQ(verify("alice", at(62), kAt + 30), kAccepted);
    // A range of 0 is rejected as a bad option, hence 2 and not the 1 of a pair that was not
    // found.
    EXPECT_EQ(resync(at(0), at(1), {"--range", "0"}), 2);
}

TEST_P(VerifyTest, RefusesWhatIsNoPasscodeOfARegisteredToken) {
    Bytes seed = registered("alice");
    // Enrolled but not registered: the user exists in the database, yet no token has completed the
    // exchange.
    enroll("bob", "code-1234");
    std::string code = token_passcode(seed, kCounter, 6);
    // One digit too many, then one too few: a passcode of the wrong length is refused even though
    // it contains right digits.
    EXPECT_EQ(verify("alice", code + "0", kAt), kRefused);
    EXPECT_EQ(verify("alice", code.substr(1), kAt), kRefused);
    // An unknown user gives the same exit code as a wrong passcode.
    EXPECT_EQ(verify("nobody", code, kAt), kRefused);
    // bob's token never received its seed.
    EXPECT_EQ(verify("bob", token_passcode(read_user(db, "bob")->seed, kCounter, 6), kAt),
              kRefused);
    // Bad option values and a missing passcode are usage errors, kept apart from a refusal by exit
    // code 2.
    EXPECT_EQ(verify("alice", code, kAt, {"--window", "-1"}), 2);
    EXPECT_EQ(verify("alice", code, kAt, {"--window", "x"}), 2);
    EXPECT_EQ(run_otpd({"verify", "--db", db, "alice"}).exit_code, 2);
    // The same passcode still works, so none of the calls above used it up or locked alice.
    EXPECT_EQ(verify("alice", code, kAt), kAccepted);
}

// Runs every test above once on each store, so both must give the same exit codes and the same
// `show` text.
INSTANTIATE_TEST_SUITE_P(Stores, VerifyTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

} // namespace
} // namespace otpd_test

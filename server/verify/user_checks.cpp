/*
 * Turns a verify, resync or unlock request into a decision on one stored user. The outer functions
 * hand Database::decide a callback, which calls the matching decide_ function with the record.
 * That function fills the caller's result, sets `next` and returns abort, keep or write. The outer
 * function stores the lookup's result in `found` last, so callers must look at `found` before they
 * trust the rest of the result.
 */
#include "verify/user_checks.h"

#include "protocol/passcode.h"

#include <array>

namespace otpd {

namespace {

// The rules' outcomes in the server's words, in the order the rules declare them.
constexpr std::array<Outcome, 5> kVerifyWords = {Outcome::ok, Outcome::wrong, Outcome::replayed,
                                                 Outcome::locked, Outcome::not_registered};
// not_registered has to stay the last enumerator: its value 4 plus 1 gives the 5 words. This
// checks only the length, so reordering the enumerators would still compile and give wrong words.
static_assert(kVerifyWords.size() ==
              static_cast<std::size_t>(policy::VerifyOutcome::not_registered) + 1);

constexpr std::array<Outcome, 3> kResyncWords = {Outcome::ok, Outcome::wrong,
                                                 Outcome::not_registered};
static_assert(kResyncWords.size() ==
              static_cast<std::size_t>(policy::ResyncOutcome::not_registered) + 1);

} // namespace

// On abort neither `result` nor `next` is touched, so the decision keeps its initial `refused`. An
// unregistered or locked record skips the unsealing but still goes through the rules, with the
// seed as constructed.
Database::Step decide_passcode(Database& db, const std::string& user, const StoredUser& record,
                               const std::string& passcode, const policy::Settings& settings,
                               std::int64_t now, VerifyResult& result, policy::UserState& next,
                               std::string& error) {
    Seed seed;
    // A locked user is refused without its seed ever being opened.
    if (record.state.registered_at && !policy::locked(record.state, now) &&
        !db.unseal(user, record, seed, error)) {
        return Database::Step::abort;
    }
    int digits = env_info_digits(record.env_info);
    // Digits and step both come from the record's own env_info, so users whose tokens differ in
    // either can share one server.
    std::int64_t counter = passcode_counter(now, env_info_step_seconds(record.env_info));
    PasscodeCheck check(seed, digits, passcode);
    result.decision = policy::decide_verify(record.state, settings, counter, now,
                                            [&](std::int64_t c) { return check.matches(c); });
    next = result.decision.next;
    // True only when this attempt set the lock. With now 1000, a change from 0 to 1300 counts; a
    // user already locked until 1300 who stays so does not.
    result.started_lockout =
        next.locked_until > now && next.locked_until != record.state.locked_until;
    // An unchanged state is not written back.
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

// Unlike decide_passcode, a lock does not keep the seed closed here. `now` serves only to compute
// the counter around which the rules try both passcodes.
Database::Step decide_resync(Database& db, const std::string& user, const StoredUser& record,
                             const std::string& first, const std::string& second,
                             const policy::Settings& settings, std::int64_t now,
                             ResyncResult& result, policy::UserState& next, std::string& error) {
    Seed seed;
    if (record.state.registered_at && !db.unseal(user, record, seed, error)) {
        return Database::Step::abort;
    }
    int digits = env_info_digits(record.env_info);
    std::int64_t counter = passcode_counter(now, env_info_step_seconds(record.env_info));
    PasscodeCheck check_first(seed, digits, first);
    PasscodeCheck check_second(seed, digits, second);
    result.decision = policy::decide_resync(
        record.state, settings, counter, [&](std::int64_t c) { return check_first.matches(c); },
        [&](std::int64_t c) { return check_second.matches(c); });
    next = result.decision.next;
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

Database::Step decide_unlock(const StoredUser& record, UnlockResult& result,
                             policy::UserState& next) {
    // Taken from the record as read, because `next` holds the state after the unlock.
    result.failures_cleared = record.state.failures;
    next = policy::unlocked(record.state);
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

VerifyResult check_passcode(Database& db, const std::string& user, const std::string& passcode,
                            const policy::Settings& settings, std::int64_t now,
                            std::string& error) {
    VerifyResult result;
    // The callback writes into `result` by reference, so `result` must outlive the call. Failures
    // inside the callback are reported through `why`, those of the lookup through `error`.
    result.found = db.decide(
        user,
        [&](const StoredUser& record, policy::UserState& next, std::string& why) {
            return decide_passcode(db, user, record, passcode, settings, now, result, next, why);
        },
        error);
    return result;
}

ResyncResult resync_passcodes(Database& db, const std::string& user, const std::string& first,
                              const std::string& second, const policy::Settings& settings,
                              std::int64_t now, std::string& error) {
    ResyncResult result;
    result.found = db.decide(
        user,
        [&](const StoredUser& record, policy::UserState& next, std::string& why) {
            return decide_resync(db, user, record, first, second, settings, now, result, next, why);
        },
        error);
    return result;
}

UnlockResult unlock_user(Database& db, const std::string& user, std::string& error) {
    UnlockResult result;
    // The callback leaves its error string unnamed because decide_unlock opens no seed and never
    // aborts.
    result.found = db.decide(
        user,
        [&](const StoredUser& record, policy::UserState& next, std::string&) {
            return decide_unlock(record, result, next);
        },
        error);
    return result;
}

// The enumerator's value is the index, so the table must follow the declaration order in policy.
Outcome outcome_word(policy::VerifyOutcome outcome) {
    return kVerifyWords[static_cast<std::size_t>(outcome)];
}

Outcome outcome_word(policy::ResyncOutcome outcome) {
    return kResyncWords[static_cast<std::size_t>(outcome)];
}

} // namespace otpd

/*
 * Decides verify, resync and unlock requests against a user's stored record, and turns each
 * decision into an answer and an audit line. Each decide fills `next` with the state to keep and
 * says by its step whether that must be written, but writes nothing itself. What it leaves in the
 * job is read afterwards by outcome and audit_line, which look at `found` first, because a
 * decision exists only for a user who was found. Passcodes are needed only while deciding, so
 * wiping them before the answer goes out leaves the outcome intact.
 */
#include "verify/jobs.h"

#include "protocol/passcode.h"

#include <array>

namespace otpd {

namespace {

// The rules' outcomes in the server's words, in the order the rules declare them.
constexpr std::array<Outcome, 6> kVerifyWords = {
    Outcome::ok,     Outcome::wrong,          Outcome::replayed,
    Outcome::locked, Outcome::not_registered, Outcome::out_of_range};
// The table is indexed by the enum's value: out_of_range is 5, so six words are needed. This
// checks the count only; reordering the enumerators would still compile and answer with the wrong
// word.
static_assert(kVerifyWords.size() ==
              static_cast<std::size_t>(policy::VerifyOutcome::out_of_range) + 1);

constexpr std::array<Outcome, 3> kResyncWords = {Outcome::ok, Outcome::wrong,
                                                 Outcome::not_registered};
static_assert(kResyncWords.size() ==
              static_cast<std::size_t>(policy::ResyncOutcome::not_registered) + 1);

// What a lookup that found no decision answers, or nullopt when there was one to answer.
std::optional<Outcome> undecided(Lookup found) {
    switch (found) {
    case Lookup::failed:
        return Outcome::server_error;
    case Lookup::missing:
        return Outcome::unknown_user;
    case Lookup::found:
        break;
    }
    // Only a found user gets here, and only then may the caller read the job's decision.
    return std::nullopt;
}

} // namespace

VerifyJob::VerifyJob(std::string name, std::string_view code, std::int64_t at,
                     std::string pam_service, std::string remote_host)
    : JobBase(std::move(name)), passcode(code), now(at), service(std::move(pam_service)),
      rhost(std::move(remote_host)) {}

void VerifyJob::wipe() {
    passcode.Clear();
}

Database::Step VerifyJob::decide(Database& db, const StoredUser& record,
                                 const policy::Settings& rules, policy::UserState& next,
                                 std::string& error) {
    // A disabled user is refused before anything of the token is looked at, and nothing of the
    // state changes: enabling the user again finds it as it was.
    refused_disabled = record.disabled;
    if (refused_disabled) {
        next = record.state;
        decision = {policy::VerifyOutcome::refused, record.state};
        return Database::Step::keep;
    }
    Seed seed;
    // A locked user is refused without its seed ever being opened.
    if (record.state.registered_at && !policy::locked(record.state, now) &&
        !db.unseal(user, record, seed, error)) {
        // In a batch this turns `found` into failed: the error is logged, the row's state stays as
        // it was, and the request gets no audit line.
        return Database::Step::abort;
    }
    int digits = env_info_digits(record.env_info);
    // Digits and step length come from the user's own record, so two users in one batch may be
    // checked by different ones.
    std::int64_t counter = passcode_counter(now, env_info_step_seconds(record.env_info));
    clock_counter = counter;
    PasscodeCheck check(seed, digits, passcode.text());
    decision = policy::decide_verify(record.state, rules, counter, now,
                                     [&](std::int64_t c) { return check.matches(c); });
    next = decision.next;
    // True only for the verify that sets the lock. With now at 1000, locked_until going from 0 to
    // 1300 counts; a user already locked until 1300 whose lock stays at 1300 does not.
    started_lockout = next.locked_until > now && next.locked_until != record.state.locked_until;
    // An unchanged state costs no write. In a batch, a changed one becomes the state that the same
    // user's next request is decided on.
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

Outcome VerifyJob::outcome() const {
    if (auto none = undecided(found)) {
        return *none;
    }
    // Must come before the table: a disabled user's decision holds a placeholder outcome that
    // would otherwise pick the word.
    if (refused_disabled) {
        return Outcome::disabled;
    }
    return kVerifyWords[static_cast<std::size_t>(decision.outcome)];
}

std::optional<AuditEvent> VerifyJob::audit_line(const std::string& peer) const {
    if (found == Lookup::failed) {
        return std::nullopt;
    }
    AuditEvent line{.event = AuditKind::verify,
                    .user = user,
                    .outcome = outcome(),
                    .peer = peer,
                    .service = service,
                    .rhost = rhost};
    // An unknown user still gets a line, but without these fields, as no decision was made to take
    // them from.
    if (found == Lookup::found) {
        const policy::UserState& state = decision.next;
        line.failures = state.failures;
        // Only a lock still in force: one that ran out before this verify is no news.
        if (state.locked_until > now) {
            line.locked_until = state.locked_until;
        }
        if (accepted()) {
            line.drift = state.drift;
        }
    }
    return line;
}

ResyncJob::ResyncJob(std::string name, std::string_view code1, std::string_view code2,
                     std::int64_t at)
    : JobBase(std::move(name)), first(code1), second(code2), now(at) {}

void ResyncJob::wipe() {
    first.Clear();
    second.Clear();
}

Database::Step ResyncJob::decide(Database& db, const StoredUser& record,
                                 const policy::Settings& rules, policy::UserState& next,
                                 std::string& error) {
    // Assigned either way, not just set: after a lost race the batch decides the same job again on
    // a freshly read record.
    refused_disabled = record.disabled;
    if (refused_disabled) {
        next = record.state;
        decision = {policy::ResyncOutcome::not_found, record.state};
        return Database::Step::keep;
    }
    Seed seed;
    // Unlike a verify, a resync opens the seed of a locked user too.
    if (record.state.registered_at && !db.unseal(user, record, seed, error)) {
        return Database::Step::abort;
    }
    int digits = env_info_digits(record.env_info);
    std::int64_t counter = passcode_counter(now, env_info_step_seconds(record.env_info));
    PasscodeCheck check_first(seed, digits, first.text());
    PasscodeCheck check_second(seed, digits, second.text());
    decision = policy::decide_resync(
        record.state, rules, counter, [&](std::int64_t c) { return check_first.matches(c); },
        [&](std::int64_t c) { return check_second.matches(c); });
    next = decision.next;
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

Outcome ResyncJob::outcome() const {
    if (auto none = undecided(found)) {
        return *none;
    }
    if (refused_disabled) {
        return Outcome::disabled;
    }
    return kResyncWords[static_cast<std::size_t>(decision.outcome)];
}

// A resync for no such user is the caller's mistake, not an event for a user: no line.
std::optional<AuditEvent> ResyncJob::audit_line(const std::string& peer) const {
    if (found != Lookup::found) {
        return std::nullopt;
    }
    AuditEvent line{.event = AuditKind::resync, .user = user, .outcome = outcome(), .peer = peer};
    if (resynced()) {
        line.drift = decision.next.drift;
    }
    return line;
}

Database::Step UnlockJob::decide(Database&, const StoredUser& record, const policy::Settings&,
                                 policy::UserState& next, std::string&) {
    // Taken from the record before the unlock, so that the audit line can tell how many failures
    // it cleared.
    failures_cleared = record.state.failures;
    next = policy::unlocked(record.state);
    // Unlocking a user with nothing to clear writes no state, yet it is still answered as unlocked
    // and audited.
    return next == record.state ? Database::Step::keep : Database::Step::write;
}

Outcome UnlockJob::outcome() const {
    if (auto none = undecided(found)) {
        return *none;
    }
    return Outcome::unlocked;
}

std::optional<AuditEvent> UnlockJob::audit_line(const std::string& peer) const {
    if (found != Lookup::found) {
        return std::nullopt;
    }
    return AuditEvent{.event = AuditKind::unlock,
                      .user = user,
                      .outcome = Outcome::unlocked,
                      .peer = peer,
                      .failures = failures_cleared};
}

} // namespace otpd

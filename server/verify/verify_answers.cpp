/*
 * Translates finished decisions into API answers and audit lines without touching the database.
 * Each function clears `line`, returns the default answer for a failed lookup, and reads the
 * decision only once the user is known to exist. The caller gets both parts back and does the
 * audit writing itself.
 */
#include "verify/verify_answers.h"

namespace otpd {

VerifyOutcome verify_answer(const VerifyResult& result, const std::string& user,
                            const std::string& peer, std::int64_t now,
                            std::optional<AuditEvent>& line) {
    VerifyOutcome out;
    // Cleared first so that an optional reused from an earlier request cannot carry its old line
    // into an early return.
    line.reset();
    switch (result.found) {
    case Lookup::failed:
        return out;
    case Lookup::missing:
        // An unknown user is still a definite answer and is audited. It returns here because
        // `decision` was never filled.
        line = AuditEvent{.event = AuditKind::verify,
                          .user = user,
                          .outcome = Outcome::unknown_user,
                          .peer = peer};
        out.answered = Answered::yes;
        out.reason = Outcome::unknown_user;
        return out;
    case Lookup::found:
        break;
    }
    // This is the state after the decision, so the audited failure count already reflects this
    // attempt.
    const policy::UserState& state = result.decision.next;
    AuditEvent event{.event = AuditKind::verify,
                     .user = user,
                     .outcome = outcome_word(result.decision.outcome),
                     .peer = peer,
                     .failures = state.failures};
    // Only a lock still running is recorded: with now 1000, a lock until 1001 is logged and one
    // until 1000 is not.
    if (state.locked_until > now) {
        event.locked_until = state.locked_until;
    }
    out.answered = Answered::yes;
    out.started_lockout = result.started_lockout;
    out.reason = event.outcome;
    if (result.decision.outcome == policy::VerifyOutcome::accepted) {
        out.accepted = true;
        out.drift = static_cast<int>(state.drift);
        event.drift = state.drift;
    }
    // The move comes last, since the lines above still read and fill `event`.
    line = std::move(event);
    return out;
}

ResyncOutcome resync_answer(const ResyncResult& result, const std::string& user,
                            const std::string& peer, std::optional<AuditEvent>& line) {
    ResyncOutcome out;
    line.reset();
    if (result.found == Lookup::failed) {
        return out;
    }
    out.answered = Answered::yes;
    if (result.found == Lookup::missing) {
        out.reason = Outcome::unknown_user;
        return out;
    }
    out.reason = outcome_word(result.decision.outcome);
    // Assigned before the drift is set below, because `line->drift` needs an engaged optional.
    line =
        AuditEvent{.event = AuditKind::resync, .user = user, .outcome = out.reason, .peer = peer};
    if (result.decision.outcome == policy::ResyncOutcome::synced) {
        out.resynced = true;
        out.drift = static_cast<int>(result.decision.next.drift);
        line->drift = result.decision.next.drift;
    }
    return out;
}

UnlockOutcome unlock_answer(const UnlockResult& result, const std::string& user,
                            const std::string& peer, std::optional<AuditEvent>& line) {
    UnlockOutcome out;
    line.reset();
    if (result.found == Lookup::failed) {
        return out;
    }
    out.answered = Answered::yes;
    // True for any user found, even one with no failures to clear. A missing user gets an answer
    // with `unlocked` false and no audit line.
    out.unlocked = result.found == Lookup::found;
    if (out.unlocked) {
        line = AuditEvent{.event = AuditKind::unlock,
                          .user = user,
                          .outcome = Outcome::unlocked,
                          .peer = peer,
                          .failures = result.failures_cleared};
    }
    return out;
}

} // namespace otpd

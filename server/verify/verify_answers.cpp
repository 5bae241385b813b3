#include "verify/verify_answers.h"

namespace otpd {

const char* verify_reason_text(VerifyReason reason) {
    switch (reason) {
    case VerifyReason::ok:
        return "ok";
    case VerifyReason::wrong:
        return "wrong";
    case VerifyReason::replayed:
        return "replayed";
    case VerifyReason::locked:
        return "locked";
    case VerifyReason::unknown_user:
        return "unknown-user";
    }
    return "wrong";
}

VerifyOutcome verify_answer(const VerifyResult& result, const std::string& user,
                            const std::string& peer, std::int64_t now,
                            std::optional<AuditEvent>& line) {
    VerifyOutcome out;
    line.reset();
    switch (result.found) {
    case Lookup::failed:
        return out;
    case Lookup::missing:
        line = AuditEvent{"verify", user, "unknown-user", peer, {}, {}, {}, {}};
        out.answered = Answered::yes;
        out.reason = VerifyReason::unknown_user;
        return out;
    case Lookup::found:
        break;
    }
    const policy::UserState& state = result.decision.next;
    AuditEvent event{"verify", user, verify_outcome_name(result.decision.outcome),
                     peer,     {},   state.failures,
                     {},       {}};
    if (state.locked_until > now) {
        event.locked_until = state.locked_until;
    }
    out.answered = Answered::yes;
    out.started_lockout = result.started_lockout;
    switch (result.decision.outcome) {
    case policy::VerifyOutcome::accepted:
        out.accepted = true;
        out.reason = VerifyReason::ok;
        out.drift = static_cast<int>(state.drift);
        event.drift = state.drift;
        break;
    case policy::VerifyOutcome::refused:
        out.reason = VerifyReason::wrong;
        break;
    case policy::VerifyOutcome::replayed:
        out.reason = VerifyReason::replayed;
        break;
    case policy::VerifyOutcome::locked:
        out.reason = VerifyReason::locked;
        break;
    case policy::VerifyOutcome::not_registered:
        // A user whose token has no seed yet has no passcodes either.
        out.reason = VerifyReason::unknown_user;
        break;
    }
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
        out.reason = VerifyReason::unknown_user;
        return out;
    }
    switch (result.decision.outcome) {
    case policy::ResyncOutcome::synced:
        out.resynced = true;
        out.reason = VerifyReason::ok;
        out.drift = static_cast<int>(result.decision.next.drift);
        line = AuditEvent{"resync", user, "synced", peer, result.decision.next.drift, {}, {}, {}};
        break;
    case policy::ResyncOutcome::not_found:
        out.reason = VerifyReason::wrong;
        line = AuditEvent{"resync", user, "not-found", peer, {}, {}, {}, {}};
        break;
    case policy::ResyncOutcome::not_registered:
        out.reason = VerifyReason::unknown_user;
        line = AuditEvent{"resync", user, "not-registered", peer, {}, {}, {}, {}};
        break;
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
    out.unlocked = result.found == Lookup::found;
    if (out.unlocked) {
        line = AuditEvent{"unlock", user, "unlocked", peer, {}, result.failures_cleared, {}, {}};
    }
    return out;
}

} // namespace otpd

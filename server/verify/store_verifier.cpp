/*
 * Answers verify, resync and unlock requests one at a time, each on a database leased from the
 * pool for that call. The check's result becomes an answer and perhaps an audit line, and `finish`
 * settles both before the caller sees the answer.
 */
#include "verify/store_verifier.h"

#include "verify/audit.h"
#include "verify/user_checks.h"
#include "verify/verify_answers.h"

namespace otpd {

namespace {

// A database that failed may be broken: the pool opens a fresh one next time.
template <class Outcome>
Outcome finish(Outcome out, DatabasePool::Lease& db, const std::optional<AuditEvent>& line) {
    // The lease is the caller's, by reference, so it is discarded before it goes out of scope
    // there.
    if (out.answered == Answered::failed) {
        db.discard();
    }
    if (line) {
        audit(*line);
    }
    return out;
}

} // namespace

VerifyOutcome StoreVerifier::verify(const std::string& user, const std::string& passcode,
                                    std::int64_t now, const std::string& peer) {
    auto db = databases_->acquire();
    // Without a lease nothing is checked, so this returns before `finish` and no audit line is
    // written.
    if (!db) {
        return {};
    }
    std::optional<AuditEvent> line;
    // The same `now` serves the check and the answer, so both reckon from one instant.
    VerifyOutcome out =
        verify_answer(check_passcode(*db, user, passcode, rules_, now), user, peer, now, line);
    return finish(out, db, line);
}

ResyncOutcome StoreVerifier::resync(const std::string& user, const std::string& first,
                                    const std::string& second, std::int64_t now,
                                    const std::string& peer) {
    auto db = databases_->acquire();
    if (!db) {
        return {};
    }
    std::optional<AuditEvent> line;
    ResyncOutcome out =
        resync_answer(resync_passcodes(*db, user, first, second, rules_, now), user, peer, line);
    return finish(out, db, line);
}

UnlockOutcome StoreVerifier::unlock(const std::string& user, const std::string& peer) {
    auto db = databases_->acquire();
    if (!db) {
        return {};
    }
    std::optional<AuditEvent> line;
    // Unlike the other two, this needs neither the rules nor a clock.
    UnlockOutcome out = unlock_answer(unlock_user(*db, user), user, peer, line);
    return finish(out, db, line);
}

} // namespace otpd

#include "store_verifier.h"

#include "verify/audit.h"
#include "verify/user_checks.h"
#include "verify/verify_answers.h"

namespace otpd {

namespace {

// A database that failed may be broken: the pool opens a fresh one next time.
template <class Outcome>
Outcome finish(Outcome out, DatabasePool::Lease& db, const std::optional<AuditEvent>& line,
               const std::string& error, const AuditSink& sink, const Log& log) {
    if (out.answered == Answered::failed) {
        log(error);
        db.discard();
    }
    if (line) {
        audit(sink, *line);
    }
    return out;
}

} // namespace

VerifyOutcome StoreVerifier::verify(const std::string& user, const std::string& passcode,
                                    std::int64_t now, const std::string& peer) {
    std::string error;
    auto db = databases_->acquire(error);
    if (!db) {
        log_(error);
        return {};
    }
    std::optional<AuditEvent> line;
    VerifyOutcome out = verify_answer(check_passcode(*db, user, passcode, rules_, now, error), user,
                                      peer, now, line);
    return finish(out, db, line, error, audit_, log_);
}

ResyncOutcome StoreVerifier::resync(const std::string& user, const std::string& first,
                                    const std::string& second, std::int64_t now,
                                    const std::string& peer) {
    std::string error;
    auto db = databases_->acquire(error);
    if (!db) {
        log_(error);
        return {};
    }
    std::optional<AuditEvent> line;
    ResyncOutcome out = resync_answer(
        resync_passcodes(*db, user, first, second, rules_, now, error), user, peer, line);
    return finish(out, db, line, error, audit_, log_);
}

UnlockOutcome StoreVerifier::unlock(const std::string& user, const std::string& peer) {
    std::string error;
    auto db = databases_->acquire(error);
    if (!db) {
        log_(error);
        return {};
    }
    std::optional<AuditEvent> line;
    UnlockOutcome out = unlock_answer(unlock_user(*db, user, error), user, peer, line);
    return finish(out, db, line, error, audit_, log_);
}

} // namespace otpd

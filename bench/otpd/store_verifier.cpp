#include "store_verifier.h"

#include "verify/audit.h"

#include <variant>

namespace otpd {

void StoreVerifier::submit(std::unique_ptr<VerifierRequest> request) {
    std::visit(
        [&](auto& job) {
            std::string error;
            if (auto db = databases_->acquire(error)) {
                decide_alone(*db, job, rules_, error);
                if (job.found == Lookup::failed) {
                    // A database that failed may be broken: the pool opens a fresh one next time.
                    db.discard();
                }
            }
            if (job.found == Lookup::failed) {
                log_(Severity::error, error);
            }
            if (auto line = job.audit_line(request->peer)) {
                audit(audit_, *line);
            }
            job.wipe();
        },
        request->job);
    request->done(request->job);
}

} // namespace otpd

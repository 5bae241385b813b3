// The verify bench's measure of one commit per verify: the Verifier over the user database and
// the verifier's rules, with the same decisions as the `verify`, `resync` and `unlock` commands,
// each written to the audit log with the caller's address. The server answers through the
// BatchVerifier; this one stays beside the bench as what the batches are measured against: each
// request decided on its caller's thread with a database of the pool and committed on its own,
// with no hand-over to a committer (with a connection per thread, PostgreSQL then commits for
// many threads at once).
#pragma once

#include "policy/verifier.h"
#include "protocol/log.h"
#include "store/database_pool.h"
#include "verify/api_verifier.h"
#include "verify/audit.h"

#include <memory>
#include <string>

namespace otpd {

class StoreVerifier : public Verifier {
  public:
    // Audit lines go to `audit`, and what keeps a request from being decided to `log`.
    StoreVerifier(std::shared_ptr<DatabasePool> databases, const policy::Settings& rules,
                  AuditSink audit, Log log)
        : databases_(std::move(databases)), rules_(rules), audit_(std::move(audit)),
          log_(std::move(log)) {}

    void submit(std::unique_ptr<VerifierRequest> request) override;

  private:
    std::shared_ptr<DatabasePool> databases_;
    policy::Settings rules_;
    AuditSink audit_;
    Log log_;
};

} // namespace otpd

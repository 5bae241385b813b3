// A Verifier that decides requests in batches: whatever has queued while the last batch was
// being written is decided in one transaction and written with one commit (one sync), and only
// then answered. A passcode is accepted only once its new state is durable, as with one commit
// per request, but the sync is shared by the whole batch. Nothing waits to gather a batch: a
// lone request is decided at once, as it would be alone.
#pragma once

#include "policy/verifier.h"
#include "protocol/log.h"
#include "store/database_pool.h"
#include "verify/api_verifier.h"
#include "verify/audit.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace otpd {

class BatchVerifier : public Verifier {
  public:
    // The values `serve` runs with are kBatchDefaults (service/serve_config.h).
    struct Options {
        // Threads that each decide and commit batches on a connection of their own.
        int committers = 0;
        // The most requests decided in one transaction.
        std::size_t max_batch = 0;
    };

    // Asked before each batch: why nothing can be answered now (the audit log cannot take the
    // records, the store is known not to answer), or nothing. A batch it stops is answered at
    // once with that reason, and the users' records are left as they are: nothing is decided
    // that could not be recorded.
    using Gate = std::function<std::optional<Unanswered>()>;

    // The audit lines of what was decided go to `audit`; what keeps a request from being decided
    // (the database failing) is told to `log`.
    BatchVerifier(std::shared_ptr<DatabasePool> databases, const policy::Settings& rules,
                  AuditSink audit, Log log, Options options, Gate gate = {});
    // Answers everything still queued, then stops the committers.
    ~BatchVerifier() override;
    BatchVerifier(const BatchVerifier&) = delete;
    BatchVerifier& operator=(const BatchVerifier&) = delete;

    // Queues the request and returns; its `done` is called on a committer's thread (or, once
    // the verifier is stopping, at once with the job failed).
    void submit(std::unique_ptr<VerifierRequest> request) override;

    // Batches committed so far (with their requests, the mean batch size).
    std::uint64_t batches() const { return batches_.load(); }
    std::uint64_t batched_requests() const { return batched_requests_.load(); }

  private:
    using Request = VerifierRequest;

    // What became of a batch's transaction: committed; not, after a write the store refused
    // (which one request may cause); or not, for any other reason.
    enum class Written { yes, statement_failed, no };

    void run_committer();
    // Decides the requests (in arrival order) in one transaction, then answers them all.
    void decide_batch(const std::vector<Request*>& requests, DatabasePool::Lease& db);
    Written write_batch(const std::vector<Request*>& requests, DatabasePool::Lease& db);
    // Why a request the store failed is not answered: it did not answer in time, its disk is
    // full, or it failed.
    Unanswered store_fault() const;

    std::shared_ptr<DatabasePool> databases_;
    policy::Settings rules_;
    AuditSink audit_;
    Log log_;
    std::size_t max_batch_;
    Gate gate_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Request>> queue_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> batched_requests_{0};
    std::vector<std::thread> committers_;
};

} // namespace otpd

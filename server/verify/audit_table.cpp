#include "verify/audit_table.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iterator>
#include <utility>

namespace otpd {

namespace {

// A batch written at once without waiting for the timer.
constexpr std::size_t kBatchBytes = 256 * 1024;
// The rows of one transaction: a SQLite writer holds the file's one write lock for it, which the
// verifier's commits wait behind, so a long queue goes in as many short transactions.
constexpr std::size_t kRowsPerTransaction = 250;
// Lines waiting to be parsed beyond this are given up (the log has them), so that a table that
// cannot keep up never grows the server without bound: a few seconds of the busiest server.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

} // namespace

AuditTable::AuditTable(std::shared_ptr<DatabasePool> databases, Settings settings, Log log)
    : databases_(std::move(databases)), settings_(settings), log_(std::move(log)) {
    thread_ = std::thread([this] { run(); });
}

AuditTable::~AuditTable() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

AuditSink AuditTable::beside(AuditSink log_sink) {
    return [this, log_sink = std::move(log_sink)](const std::string& lines) {
        if (!log_sink(lines)) {
            return false;
        }
        add(lines);
        return true;
    };
}

void AuditTable::add(const std::string& lines) {
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_bytes_ + lines.size() > kMaxQueuedBytes) {
            ++dropped_writes_;
            return;
        }
        // Each write's lines apart, so that queueing never copies what is queued already.
        queued_.push_back(lines);
        queued_bytes_ += lines.size();
        full = queued_bytes_ >= kBatchBytes;
    }
    if (full) {
        wake_.notify_one();
    }
}

void AuditTable::prune() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prune_ = true;
    }
    wake_.notify_one();
}

void AuditTable::run() {
    std::deque<AuditRecord> pending;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, settings_.flush_every,
                       [this] { return stopping_ || queued_bytes_ >= kBatchBytes; });
        std::vector<std::string> writes;
        writes.swap(queued_);
        queued_bytes_ = 0;
        const bool prune_now = std::exchange(prune_, false);
        const bool last = stopping_;
        const std::size_t dropped = std::exchange(dropped_writes_, 0);
        lock.unlock();
        if (dropped > 0) {
            log_(Severity::warning, "the database's audit table fell behind: the records of " +
                                        std::to_string(dropped) +
                                        " writes to the audit log were not kept in it");
        }
        // Parsed here, off the threads that wrote the lines.
        for (const std::string& lines : writes) {
            for (AuditRecord& record : audit_records(lines)) {
                pending.push_back(std::move(record));
            }
        }
        writes.clear();
        write(pending, prune_now);
        lock.lock();
        if (last) {
            return;
        }
    }
}

void AuditTable::write(std::deque<AuditRecord>& pending, bool prune_now) {
    if (pending.empty() && !prune_now) {
        return;
    }
    std::string error;
    // While a call has run out of time, the records wait as the verifier's requests are refused:
    // until the readiness probe finds the database answering, rather than each batch opening a
    // connection to wait out the deadline again.
    DatabasePool::Lease db;
    if (const auto& health = databases_->health(); health && health->stalled()) {
        error = "it did not answer in time";
    } else {
        db = databases_->acquire(error);
    }
    while (db && !pending.empty()) {
        const std::size_t rows = std::min(pending.size(), kRowsPerTransaction);
        std::vector<AuditRecord> batch(
            std::make_move_iterator(pending.begin()),
            std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(rows)));
        if (!db->store().append_audit(batch, error)) {
            std::move(batch.begin(), batch.end(), pending.begin());
            db.discard();
            break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(rows));
        if (failing_) {
            failing_ = false;
            log_(Severity::notice, "audit records are written to the database again");
        }
    }
    if (!pending.empty()) {
        if (!failing_) {
            failing_ = true;
            log_(Severity::error, "cannot write audit records to the database (" +
                                      database_error(error) +
                                      "); they are kept in the audit log and tried again");
        }
        if (pending.size() > settings_.max_queued) {
            const std::size_t dropped = pending.size() - settings_.max_queued;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
            log_(Severity::warning, std::to_string(dropped) +
                                        " audit records given up for the database's table (the "
                                        "audit log has them)");
        }
        return;
    }
    if (prune_now && db && (settings_.keep.count() > 0 || settings_.max_rows > 0)) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::int64_t oldest = settings_.keep.count() > 0 ? now - settings_.keep.count() : 0;
        const std::int64_t keep_rows = settings_.max_rows > 0 ? settings_.max_rows : INT64_MAX;
        if (!db->store().prune_audit(oldest, keep_rows, error)) {
            db.discard();
            log_(Severity::warning, "cannot prune the audit records: " + database_error(error));
        }
    }
}

} // namespace otpd

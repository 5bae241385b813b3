#include "verify/batch_verifier.h"

#include "verify/audit.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace otpd {

namespace {

const std::string& user_of(const Job& job) {
    return std::visit([](const JobBase& base) -> const std::string& { return base.user; }, job);
}

// Decides on the user's row as the batch read it (and as the batch's earlier requests left
// it), inside the batch's transaction: `row.record.state` becomes the state to write. Returns
// true when that state changed. Why a job cannot be decided is told to `log`.
bool decide_in_batch(Job& job, Database& db, const policy::Settings& rules,
                     UserStore::LockedUser& row, const Log& log) {
    return std::visit(
        [&](auto& decided) {
            policy::UserState next = row.record.state;
            Database::Step step = Database::Step::keep;
            std::string error;
            if (row.found == Lookup::found) {
                step = decided.decide(db, row.record, rules, next, error);
            }
            if (step == Database::Step::abort) {
                log(Severity::error, error);
            }
            decided.found = row.found == Lookup::found && step == Database::Step::abort
                                ? Lookup::failed
                                : row.found;
            if (row.found != Lookup::found || step != Database::Step::write) {
                return false;
            }
            row.record.state = next;
            return true;
        },
        job);
}

// Decides on its own, outside any transaction, as a verifier without batches does. False, with
// `error`, when the store failed.
bool decide_by_itself(Job& job, Database& db, const policy::Settings& rules, std::string& error) {
    return std::visit(
        [&](auto& alone) {
            decide_alone(db, alone, rules, error);
            return alone.found != Lookup::failed;
        },
        job);
}

// Nothing was decided, or nothing may be answered of what was: the answer is failed, for
// `why`, and no audit line is written.
void fail(Job& job, Unanswered why = Unanswered::store_failed) {
    std::visit(
        [why](JobBase& base) {
            base.found = Lookup::failed;
            base.unanswered = why;
        },
        job);
}

std::optional<AuditEvent> audit_line(const VerifierRequest& request) {
    auto line = std::visit([&](const auto& decided) { return decided.audit_line(request.peer); },
                           request.job);
    if (line) {
        line->client = request.client;
        line->nas = request.nas;
    }
    return line;
}

void answer(VerifierRequest& request) {
    std::visit([](auto& decided) { decided.wipe(); }, request.job);
    request.done(request.job);
}

} // namespace

BatchVerifier::BatchVerifier(std::shared_ptr<DatabasePool> databases, const policy::Settings& rules,
                             AuditSink audit, Log log, Options options, Gate gate)
    : databases_(std::move(databases)), rules_(rules), audit_(std::move(audit)),
      log_(std::move(log)), max_batch_(std::max<std::size_t>(1, options.max_batch)),
      gate_(std::move(gate)) {
    for (int i = 0; i < std::max(1, options.committers); ++i) {
        committers_.emplace_back([this] { run_committer(); });
    }
}

BatchVerifier::~BatchVerifier() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& committer : committers_) {
        committer.join();
    }
}

void BatchVerifier::submit(std::unique_ptr<Request> request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(request));
        }
    }
    if (request) {
        // Stopping: nothing will decide it.
        answer(*request);
        return;
    }
    wake_.notify_one();
}

void BatchVerifier::run_committer() {
    DatabasePool::Lease db;
    std::vector<std::unique_ptr<Request>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            // Whatever queued while the last batch was written: never a wait for more.
            std::size_t take = std::min(queue_.size(), max_batch_);
            for (std::size_t i = 0; i < take; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        std::optional<Unanswered> closed = gate_ ? gate_() : std::nullopt;
        std::vector<Request*> requests;
        requests.reserve(batch.size());
        for (auto& request : batch) {
            requests.push_back(request.get());
            if (closed) {
                fail(request->job, *closed);
                answer(*request);
            }
        }
        if (!closed) {
            decide_batch(requests, db);
        }
        batch.clear();
    }
}

void BatchVerifier::decide_batch(const std::vector<Request*>& requests, DatabasePool::Lease& db) {
    if (requests.size() == 1) {
        // Alone, a transaction around it would only add statements (for PostgreSQL, round
        // trips) to the one commit it needs anyway.
        Request& request = *requests.front();
        std::string error;
        if (!db) {
            db = databases_->acquire(error);
        }
        if (db && decide_by_itself(request.job, *db, rules_, error)) {
            ++batches_;
            ++batched_requests_;
            // Its state is written, but it is answered only with its record.
            if (auto line = audit_line(request); line && !audit(audit_, *line)) {
                fail(request.job, Unanswered::audit_failed);
            }
        } else {
            log_(Severity::error, error);
            db.discard();
            fail(request.job, store_fault());
        }
        answer(request);
        return;
    }
    switch (write_batch(requests, db)) {
    case Written::yes: {
        ++batches_;
        batched_requests_ += requests.size();
        // Written: now, and only now, the audit lines, and the answers of those whose lines
        // went in.
        std::vector<AuditEvent> lines;
        std::vector<Request*> recorded;
        for (Request* request : requests) {
            if (auto line = audit_line(*request)) {
                lines.push_back(std::move(*line));
                recorded.push_back(request);
            }
        }
        if (!audit(audit_, lines)) {
            for (Request* request : recorded) {
                fail(request->job, Unanswered::audit_failed);
            }
        }
        for (Request* request : requests) {
            answer(*request);
        }
        return;
    }
    case Written::statement_failed:
        // One request's write may be what the store refuses: each alone, so that it
        // cannot fail the others.
        for (Request* request : requests) {
            decide_batch({request}, db);
        }
        return;
    case Written::no:
        break;
    }
    const Unanswered why = store_fault();
    for (Request* request : requests) {
        fail(request->job, why);
        answer(*request);
    }
}

Unanswered BatchVerifier::store_fault() const {
    const auto& health = databases_->health();
    if (health && health->stalled()) {
        return Unanswered::store_timed_out;
    }
    if (health && health->full()) {
        return Unanswered::store_full;
    }
    return Unanswered::store_failed;
}

BatchVerifier::Written BatchVerifier::write_batch(const std::vector<Request*>& requests,
                                                  DatabasePool::Lease& db) {
    std::vector<std::string> users;
    users.reserve(requests.size());
    for (const Request* request : requests) {
        users.push_back(user_of(request->job));
    }
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    auto index = [&](const std::string& user) {
        return static_cast<std::size_t>(std::lower_bound(users.begin(), users.end(), user) -
                                        users.begin());
    };

    // Once more after a lost race with another writer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        if (!db) {
            db = databases_->acquire(error);
        }
        if (!db || !db->begin(error)) {
            log_(Severity::error, error);
            db.discard();
            return Written::no;
        }
        UserStore& store = db->store();
        std::vector<UserStore::LockedUser> rows;
        if (UserStore::Read read = store.find_locked(users, rows, error);
            read != UserStore::Read::done) {
            // One read for all the users, which no single user can make fail (a damaged record
            // fails only its own requests): the store itself is in trouble.
            log_(Severity::error, database_error(error));
            store.rollback();
            if (read == UserStore::Read::lost_race) {
                continue;
            }
            db.discard();
            return Written::no;
        }
        // In arrival order, each on the row as the requests before it left it.
        std::vector<bool> changed(users.size());
        for (Request* request : requests) {
            std::size_t at = index(user_of(request->job));
            if (decide_in_batch(request->job, *db, rules_, rows[at], log_)) {
                changed[at] = true;
            }
        }
        std::vector<UserStore::StateWrite> writes;
        for (std::size_t at = 0; at < users.size(); ++at) {
            if (changed[at]) {
                writes.push_back({users[at], rows[at].record.version, rows[at].record.state});
            }
        }
        std::vector<bool> written;
        switch (store.commit_states(writes, written, error)) {
        case UserStore::Commit::done:
            // A row that changed after all (the rows are held, so never expected): what was
            // decided for its user was not written, so none of its requests was decided.
            for (std::size_t i = 0; i < writes.size(); ++i) {
                if (!written[i]) {
                    for (Request* request : requests) {
                        if (user_of(request->job) == writes[i].user) {
                            fail(request->job);
                        }
                    }
                }
            }
            return Written::yes;
        case UserStore::Commit::lost_race:
            log_(Severity::error, database_error(error));
            continue;
        case UserStore::Commit::refused_write:
            log_(Severity::error, database_error(error));
            return Written::statement_failed;
        case UserStore::Commit::failed:
            log_(Severity::error, database_error(error));
            // Possibly a broken connection: a fresh one next time.
            db.discard();
            return Written::no;
        }
    }
    return Written::no;
}

} // namespace otpd

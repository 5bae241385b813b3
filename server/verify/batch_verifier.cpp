#include "verify/batch_verifier.h"

#include "verify/audit.h"
#include "verify/user_checks.h"
#include "verify/verify_answers.h"

#include <algorithm>
#include <future>
#include <optional>

namespace otpd {

struct BatchVerifier::Request {
    enum class Kind { verify, resync, unlock };

    Kind kind = Kind::verify;
    std::string user;
    kestro::Secret first; // the passcode, or the first of a resync's two
    kestro::Secret second;
    std::string peer;
    std::int64_t now = 0;
    VerifyDone verify_done;
    ResyncDone resync_done;
    UnlockDone unlock_done;

    VerifyOutcome verify_out;
    ResyncOutcome resync_out;
    UnlockOutcome unlock_out;
    std::optional<AuditEvent> line;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void wipe() {
        first.Clear();
        second.Clear();
    }

    // Decides on the user's row as the batch read it (and as the batch's earlier requests left
    // it), inside the batch's transaction: `row.record.state` becomes the state to write.
    // Returns true when that state changed. Why a request cannot be decided is told to `log`.
    bool decide(Database& db, const policy::Settings& rules, UserStore::LockedUser& row,
                const Log& log) {
        policy::UserState next = row.record.state;
        Database::Step step = Database::Step::keep;
        std::string error;
        switch (kind) {
        case Kind::verify: {
            VerifyResult result;
            if (row.found == Lookup::found) {
                step = decide_passcode(db, user, row.record, first.text(), rules, now, result, next,
                                       error);
            }
            result.found = found(row, step);
            verify_out = verify_answer(result, user, peer, now, line);
            break;
        }
        case Kind::resync: {
            ResyncResult result;
            if (row.found == Lookup::found) {
                step = decide_resync(db, user, row.record, first.text(), second.text(), rules, now,
                                     result, next, error);
            }
            result.found = found(row, step);
            resync_out = resync_answer(result, user, peer, line);
            break;
        }
        case Kind::unlock: {
            UnlockResult result;
            if (row.found == Lookup::found) {
                step = decide_unlock(row.record, result, next);
            }
            result.found = found(row, step);
            unlock_out = unlock_answer(result, user, peer, line);
            break;
        }
        }
        if (step == Database::Step::abort) {
            log(error);
        }
        if (row.found != Lookup::found || step != Database::Step::write) {
            return false;
        }
        row.record.state = next;
        return true;
    }

    // Decides on its own, outside any transaction: a read, then one conditional update
    // committed by itself, as a verifier without batches does. False, with `error`, when the
    // store failed.
    bool decide_alone(Database& db, const policy::Settings& rules, std::string& error) {
        Answered answered = Answered::failed;
        switch (kind) {
        case Kind::verify:
            verify_out = verify_answer(check_passcode(db, user, first.text(), rules, now, error),
                                       user, peer, now, line);
            answered = verify_out.answered;
            break;
        case Kind::resync:
            resync_out = resync_answer(
                resync_passcodes(db, user, first.text(), second.text(), rules, now, error), user,
                peer, line);
            answered = resync_out.answered;
            break;
        case Kind::unlock:
            unlock_out = unlock_answer(unlock_user(db, user, error), user, peer, line);
            answered = unlock_out.answered;
            break;
        }
        return answered != Answered::failed;
    }

    static Lookup found(const UserStore::LockedUser& row, Database::Step step) {
        return row.found == Lookup::found && step == Database::Step::abort ? Lookup::failed
                                                                           : row.found;
    }

    // Nothing was decided: the answer is `failed` and no audit line is written.
    void fail() {
        verify_out = {};
        resync_out = {};
        unlock_out = {};
        line.reset();
    }

    void answer() {
        wipe();
        switch (kind) {
        case Kind::verify:
            verify_done(verify_out);
            break;
        case Kind::resync:
            resync_done(resync_out);
            break;
        case Kind::unlock:
            unlock_done(unlock_out);
            break;
        }
    }
};

BatchVerifier::BatchVerifier(std::shared_ptr<DatabasePool> databases, const policy::Settings& rules,
                             AuditSink audit, Log log, Options options)
    : databases_(std::move(databases)), rules_(rules), audit_(std::move(audit)),
      log_(std::move(log)), max_batch_(std::max<std::size_t>(1, options.max_batch)) {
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

VerifyOutcome BatchVerifier::verify(const std::string& user, const std::string& passcode,
                                    std::int64_t now, const std::string& peer) {
    std::promise<VerifyOutcome> answer;
    auto answered = answer.get_future();
    verify_async(user, passcode, now, peer,
                 [&answer](const VerifyOutcome& out) { answer.set_value(out); });
    return answered.get();
}

ResyncOutcome BatchVerifier::resync(const std::string& user, const std::string& first,
                                    const std::string& second, std::int64_t now,
                                    const std::string& peer) {
    std::promise<ResyncOutcome> answer;
    auto answered = answer.get_future();
    resync_async(user, first, second, now, peer,
                 [&answer](const ResyncOutcome& out) { answer.set_value(out); });
    return answered.get();
}

UnlockOutcome BatchVerifier::unlock(const std::string& user, const std::string& peer) {
    std::promise<UnlockOutcome> answer;
    auto answered = answer.get_future();
    unlock_async(user, peer, [&answer](const UnlockOutcome& out) { answer.set_value(out); });
    return answered.get();
}

void BatchVerifier::verify_async(std::string user, kestro::Secret passcode, std::int64_t now,
                                 std::string peer, VerifyDone done) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::verify;
    request->user = std::move(user);
    request->first = std::move(passcode);
    request->peer = std::move(peer);
    request->now = now;
    request->verify_done = std::move(done);
    enqueue(std::move(request));
}

void BatchVerifier::resync_async(std::string user, kestro::Secret first, kestro::Secret second,
                                 std::int64_t now, std::string peer, ResyncDone done) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::resync;
    request->user = std::move(user);
    request->first = std::move(first);
    request->second = std::move(second);
    request->peer = std::move(peer);
    request->now = now;
    request->resync_done = std::move(done);
    enqueue(std::move(request));
}

void BatchVerifier::unlock_async(std::string user, std::string peer, UnlockDone done) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::unlock;
    request->user = std::move(user);
    request->peer = std::move(peer);
    request->unlock_done = std::move(done);
    enqueue(std::move(request));
}

void BatchVerifier::enqueue(std::unique_ptr<Request> request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(request));
        }
    }
    if (request) {
        // Stopping: nothing will decide it.
        request->answer();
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
        std::vector<Request*> requests;
        requests.reserve(batch.size());
        for (auto& request : batch) {
            requests.push_back(request.get());
        }
        decide_batch(requests, db);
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
        if (db && request.decide_alone(*db, rules_, error)) {
            ++batches_;
            ++batched_requests_;
            if (request.line) {
                audit(audit_, *request.line);
            }
        } else {
            log_(error);
            db.discard();
            request.fail();
        }
        request.answer();
        return;
    }
    switch (write_batch(requests, db)) {
    case Written::yes: {
        ++batches_;
        batched_requests_ += requests.size();
        // Written: now, and only now, the answers and their audit lines.
        std::vector<AuditEvent> lines;
        for (Request* request : requests) {
            if (request->line) {
                lines.push_back(std::move(*request->line));
            }
        }
        audit(audit_, lines);
        for (Request* request : requests) {
            request->answer();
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
    for (Request* request : requests) {
        request->fail();
        request->answer();
    }
}

BatchVerifier::Written BatchVerifier::write_batch(const std::vector<Request*>& requests,
                                                  DatabasePool::Lease& db) {
    std::vector<std::string> users;
    users.reserve(requests.size());
    for (const Request* request : requests) {
        users.push_back(request->user);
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
            log_(error);
            db.discard();
            return Written::no;
        }
        UserStore& store = db->store();
        std::vector<UserStore::LockedUser> rows;
        if (UserStore::Read read = store.find_locked(users, rows, error);
            read != UserStore::Read::done) {
            // One read for all the users, which no single user can make fail (a damaged record
            // fails only its own requests): the store itself is in trouble.
            log_(database_error(error));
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
            std::size_t at = index(request->user);
            if (request->decide(*db, rules_, rows[at], log_)) {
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
                        if (request->user == writes[i].user) {
                            request->fail();
                        }
                    }
                }
            }
            return Written::yes;
        case UserStore::Commit::lost_race:
            log_(database_error(error));
            continue;
        case UserStore::Commit::refused_write:
            log_(database_error(error));
            return Written::statement_failed;
        case UserStore::Commit::failed:
            log_(database_error(error));
            // Possibly a broken connection: a fresh one next time.
            db.discard();
            return Written::no;
        }
    }
    return Written::no;
}

} // namespace otpd

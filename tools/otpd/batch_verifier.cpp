#include "batch_verifier.h"

#include "audit.h"
#include "user_checks.h"
#include "verify_answers.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <future>
#include <optional>

namespace otpd {

namespace {

// Copies a passcode into the request and wipes the caller's copy, so that the only copy left
// is the one the request wipes once it is answered. (Moving would leave the characters of a
// short string behind in the one moved from.)
void take_secret(std::string& into, std::string& from) {
    into.assign(from);
    OPENSSL_cleanse(from.data(), from.size());
}

} // namespace

struct BatchVerifier::Request {
    enum class Kind { verify, resync, unlock };

    Kind kind = Kind::verify;
    std::string user;
    std::string first; // the passcode, or the first of a resync's two
    std::string second;
    std::string peer;
    std::int64_t now = 0;
    VerifyDone verify_done;
    ResyncDone resync_done;
    UnlockDone unlock_done;

    VerifyOutcome verify_out;
    ResyncOutcome resync_out;
    UnlockOutcome unlock_out;
    std::optional<AuditEvent> line;
    bool answered = false;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() { wipe(); }

    void wipe() {
        OPENSSL_cleanse(first.data(), first.size());
        OPENSSL_cleanse(second.data(), second.size());
    }

    // Decides on `db`, inside the batch's transaction. False when the store failed, so that the
    // transaction may be broken; a decision that failed otherwise (a seed that does not open)
    // answers failed on its own.
    bool decide(Database& db, const policy::Settings& rules) {
        bool failed = false;
        switch (kind) {
        case Kind::verify:
            verify_out =
                verify_answer(check_passcode(db, user, first, rules, now), user, peer, now, line);
            failed = verify_out.answered == Answered::failed;
            break;
        case Kind::resync:
            resync_out = resync_answer(resync_passcodes(db, user, first, second, rules, now), user,
                                       peer, line);
            failed = resync_out.answered == Answered::failed;
            break;
        case Kind::unlock:
            unlock_out = unlock_answer(unlock_user(db, user), user, peer, line);
            failed = unlock_out.answered == Answered::failed;
            break;
        }
        return !failed || !db.store_failed();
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
        answered = true;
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
                             Options options)
    : databases_(std::move(databases)), rules_(rules),
      max_batch_(std::max<std::size_t>(1, options.max_batch)) {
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

void BatchVerifier::verify_async(std::string user, std::string passcode, std::int64_t now,
                                 std::string peer, VerifyDone done) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::verify;
    request->user = std::move(user);
    take_secret(request->first, passcode);
    request->peer = std::move(peer);
    request->now = now;
    request->verify_done = std::move(done);
    enqueue(std::move(request));
}

void BatchVerifier::resync_async(std::string user, std::string first, std::string second,
                                 std::int64_t now, std::string peer, ResyncDone done) {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::resync;
    request->user = std::move(user);
    take_secret(request->first, first);
    take_secret(request->second, second);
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
        decide_batch(batch, db);
        batch.clear();
    }
}

void BatchVerifier::decide_batch(std::vector<std::unique_ptr<Request>>& batch,
                                 DatabasePool::Lease& db) {
    // Decided by user, in arrival order within each user: a user's requests see each other's
    // writes as they would one after another, and every instance writes the rows it shares
    // with another in the same order, so that their transactions never wait on each other in
    // a cycle.
    std::vector<Request*> pending;
    pending.reserve(batch.size());
    for (auto& request : batch) {
        pending.push_back(request.get());
    }
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Request* a, const Request* b) { return a->user < b->user; });
    bool retried = false;
    while (!pending.empty()) {
        if (!db) {
            db = databases_->acquire();
        }
        if (!db || !db->begin()) {
            db.discard();
            break;
        }
        auto broken = std::find_if(pending.begin(), pending.end(),
                                   [&](Request* request) { return !request->decide(*db, rules_); });
        if (broken == pending.end()) {
            if (db->commit()) {
                // Written: now, and only now, the answers and their audit lines.
                ++batches_;
                batched_requests_ += pending.size();
                std::vector<AuditEvent> lines;
                for (auto& request : batch) {
                    if (!request->answered && request->line) {
                        lines.push_back(std::move(*request->line));
                    }
                }
                audit(lines);
                for (auto& request : batch) {
                    if (!request->answered) {
                        request->answer();
                    }
                }
                return;
            }
            if (db->retryable() && !retried) {
                retried = true;
                continue;
            }
            db.discard();
            break;
        }
        const bool again = db->retryable() && !retried;
        db->rollback();
        if (again) {
            retried = true;
            continue;
        }
        // That request's read or write failed and took the transaction with it; the others
        // are decided again without it, on a fresh connection in case this one is broken.
        (*broken)->fail();
        (*broken)->answer();
        pending.erase(broken);
        db.discard();
    }
    for (Request* request : pending) {
        request->fail();
        request->answer();
    }
}

} // namespace otpd

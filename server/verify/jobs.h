// What the verifier is asked to do for one user: verify a passcode, resynchronise a token, end a
// lock. Each job is one type that owns its decision on the user's record (read the state, decide
// by the rules, say what to write), the answer it makes of that decision and its audit line, so
// that a command, a verifier that decides one request at a time and one that decides them in
// batches all decide and answer alike, and a further operation is one further job.
//
// A job is made where it is kept (never copied or moved), decided by whoever holds the user's
// record, and read afterwards. Its passcodes are secrets of its own, copied in when it is made.
#pragma once

#include "policy/verifier.h"
#include "store/store_access.h"
#include "verify/audit.h"
#include "verify/outcome.h"

#include <kestro/common/secret.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace otpd {

// Why a job is answered with neither a decision nor a refusal of the user: the store failed, did
// not answer within its deadline, or could not write for want of room, or the decision's audit
// record could not be written (a decision is never answered without its record).
enum class Unanswered { store_failed, store_timed_out, store_full, audit_failed };

// What every job has: its user, and what came of deciding for the user. `found` is failed
// until a decision stood and was written, and stays failed when the store could not be asked
// or could not keep what was decided; then nothing was decided, nothing is answered but that,
// and no audit line is written. It is failed too, with `unanswered` saying so, when the
// decision's audit record could not be written.
struct JobBase {
    explicit JobBase(std::string name) : user(std::move(name)) {}
    JobBase(const JobBase&) = delete;
    JobBase& operator=(const JobBase&) = delete;

    std::string user;
    Lookup found = Lookup::failed;
    Unanswered unanswered = Unanswered::store_failed; // when `found` is failed

    // Jobs that hold a passcode wipe it here, before their answer goes out (and when they go).
    void wipe() {}
};

struct VerifyJob : JobBase {
    VerifyJob(std::string user, std::string_view passcode, std::int64_t now,
              std::string service = {}, std::string rhost = {});

    // The decision on `record`, which the caller has read and keeps from changing: `next` is
    // the state to write when the step says write; abort, with `error`, for a seed that does
    // not open.
    Database::Step decide(Database& db, const StoredUser& record, const policy::Settings& rules,
                          policy::UserState& next, std::string& error);
    void wipe();

    // The answer, once `found` is not failed.
    Outcome outcome() const;
    bool accepted() const { return outcome() == Outcome::ok; }
    // Steps between the token's clock and ours, for an accepted passcode; else 0.
    int drift() const { return accepted() ? static_cast<int>(decision.next.drift) : 0; }
    // When the lock that refused the passcode ends (unix seconds), for a locked user; else 0.
    std::int64_t locked_until() const {
        return outcome() == Outcome::locked ? decision.next.locked_until : 0;
    }
    // The audit line, with `peer` (empty for none); nothing when nothing was decided.
    std::optional<AuditEvent> audit_line(const std::string& peer) const;

    kestro::Secret passcode;
    std::int64_t now;
    std::string service; // for the audit line only, as the caller reported them
    std::string rhost;
    policy::VerifyDecision decision{policy::VerifyOutcome::refused, {}};
    std::int64_t clock_counter = 0; // the counter of `now`, once decided
    bool started_lockout = false;   // this failure locked the user
    bool refused_disabled = false;  // the user is disabled: nothing was checked
};

// Two consecutive passcodes, searched for far from our clock; the offset found is kept.
struct ResyncJob : JobBase {
    ResyncJob(std::string user, std::string_view first, std::string_view second, std::int64_t now);

    Database::Step decide(Database& db, const StoredUser& record, const policy::Settings& rules,
                          policy::UserState& next, std::string& error);
    void wipe();

    Outcome outcome() const;
    bool resynced() const { return outcome() == Outcome::ok; }
    int drift() const { return resynced() ? static_cast<int>(decision.next.drift) : 0; }
    std::optional<AuditEvent> audit_line(const std::string& peer) const;

    kestro::Secret first;
    kestro::Secret second;
    std::int64_t now;
    policy::ResyncDecision decision{policy::ResyncOutcome::not_found, {}};
    bool refused_disabled = false;
};

// Ends the user's lock and failure count.
struct UnlockJob : JobBase {
    explicit UnlockJob(std::string user) : JobBase(std::move(user)) {}

    Database::Step decide(Database& db, const StoredUser& record, const policy::Settings& rules,
                          policy::UserState& next, std::string& error);

    Outcome outcome() const;
    bool unlocked() const { return outcome() == Outcome::unlocked; }
    std::optional<AuditEvent> audit_line(const std::string& peer) const;

    int failures_cleared = 0;
};

// Decides `job` on its own: a read, then one conditional write committed by itself (read and
// decided again after a lost race). `found` is failed, with `error`, when the database failed
// or the decision aborted.
template <typename Job>
void decide_alone(Database& db, Job& job, const policy::Settings& rules, std::string& error) {
    job.found = db.decide(
        job.user,
        [&](const StoredUser& record, policy::UserState& next, std::string& why) {
            return job.decide(db, record, rules, next, why);
        },
        error);
}

} // namespace otpd

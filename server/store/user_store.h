// The server's users behind one interface, so that a deployment can keep them in an embedded
// file or in a database several servers share. Every change of a user's verifier state is one
// conditional update on the state's version: two servers that decide on the same state cannot
// both win, and the loser decides again on what the winner wrote.
#pragma once

#include "policy/verifier.h"
#include "protocol/auth_code.h"
#include "protocol/env_info.h"
#include "protocol/names.h"
#include "protocol/seed.h"
#include "store/store_health.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

// A user as stored: the seed only sealed under the server key.
struct StoredUser {
    AuthCodeHash code;
    Bytes sealed_seed;
    EnvInfo env_info{};
    std::int64_t enrolled_at = 0;
    policy::UserState state;
    std::int64_t version = 0;
    // Refused at every door (verify, resync, registration) until enabled again; kept apart from
    // the verifier's state, which no decision on a passcode may change.
    bool disabled = false;
};

// A user as the operator's list shows it.
struct ListedUser {
    std::string user;
    StoredUser record;
};

// What a user is, in the order a list names it: disabled before locked before registered.
// The values are what a store's statements compare (user_row.h).
enum class UserStanding { enrolled, registered, locked, disabled };

template <> struct EnumNames<UserStanding> {
    static constexpr Named<UserStanding> names[] = {
        {UserStanding::enrolled, "enrolled"},
        {UserStanding::registered, "registered"},
        {UserStanding::locked, "locked"},
        {UserStanding::disabled, "disabled"},
    };
    static constexpr UserStanding last = UserStanding::disabled;
};

inline UserStanding standing_of(const StoredUser& record, std::int64_t now) {
    if (record.disabled) {
        return UserStanding::disabled;
    }
    if (policy::locked(record.state, now)) {
        return UserStanding::locked;
    }
    return record.state.registered_at ? UserStanding::registered : UserStanding::enrolled;
}

// One page of the operator's list: names after `after` (all when empty), sorted by their bytes,
// holding `query` (any when empty), of one standing (any when none), at most `limit` of them.
struct UserQuery {
    std::string after;
    std::string query;
    std::optional<UserStanding> standing;
    std::int64_t now = 0; // the time that decides who is locked
    int limit = 100;
};

struct NewUser {
    std::string user; // UTF-8
    AuthCodeHash code;
    Bytes sealed_seed;
    EnvInfo env_info{};
    std::int64_t enrolled_at = 0;
};

// One audit record as the store keeps it beside the audit log's line, for the operator to query.
struct AuditRecord {
    std::int64_t id = 0;   // given by the store: a later record has a higher one
    std::int64_t time = 0; // unix seconds
    std::string event;
    std::string user;
    std::string outcome;
    std::string peer;   // empty when the line names none
    std::string detail; // the line's other fields, as a JSON object
};

// One page of audit records, newest first: those with an id below `below` (all when 0), of
// `user` and `outcome` (any when empty), `since` <= time < `before` (open when 0).
struct AuditQuery {
    std::int64_t below = 0;
    std::string user;
    std::string outcome;
    std::int64_t since = 0;
    std::int64_t before = 0;
    int limit = 100;
};

// How many records of an event and outcome fell in one step of a series.
struct AuditCount {
    std::int64_t step = 0; // from `since`: the records of [since + step * width, ... + width)
    std::string event;
    std::string outcome;
    std::int64_t count = 0;
};

// How many users there are, and in each standing.
struct UserCounts {
    std::int64_t total = 0;
    std::array<std::int64_t, 4> standing{}; // by UserStanding
};

enum class Lookup { found, missing, failed };
enum class AddOutcome { added, exists, failed };
enum class UpdateOutcome { updated, changed, failed };

// Seals one clear seed of an older database for `user`; nothing when sealing fails.
using SealSeed = std::function<std::optional<Bytes>(const std::string& user, const Seed& seed)>;

// Each call that can fail says why in `error` when it does (see protocol/log.h).
class UserStore {
  public:
    virtual ~UserStore() = default;

    // `replace` re-enrolls an existing user: new seed and code, not registered, no lock.
    virtual AddOutcome add(const NewUser& user, bool replace, std::string& error) = 0;

    virtual Lookup find(const std::string& user, StoredUser& out, std::string& error) = 0;

    // Writes `next` only while the user's record is still at `version`.
    virtual UpdateOutcome update_state(const std::string& user, std::int64_t version,
                                       const policy::UserState& next, std::string& error) = 0;

    // Many decisions in one transaction, so that they cost one commit (one sync) instead of
    // one each: `begin`, `find_locked`, then `commit_states` or `rollback`. A store may send
    // `begin` together with the statement after it.
    virtual bool begin(std::string& error) = 0;
    virtual void rollback() = 0;

    // What `find_locked` found of one user: `failed` for a record that is damaged.
    struct LockedUser {
        Lookup found = Lookup::missing;
        StoredUser record;
    };
    // How `find_locked` ended: done; failed by losing a race with another writer (a
    // serialization failure or a deadlock), which the same work tried again may not meet; or
    // failed otherwise. The transaction is to be rolled back after a failure.
    enum class Read { done, lost_race, failed };
    // Reads each of `users` (sorted, no repeats) and keeps its row from changing until the
    // transaction ends, taking the rows in the order of their names so that two transactions
    // doing so never wait on each other in a cycle. `out[i]` is what was found of `users[i]`.
    virtual Read find_locked(const std::vector<std::string>& users, std::vector<LockedUser>& out,
                             std::string& error) = 0;

    struct StateWrite {
        std::string user;
        std::int64_t version = 0;
        policy::UserState next;
    };
    enum class Commit {
        done,          // committed; `written[i]` says whether writes[i] was still at its version
        lost_race,     // a write or the commit lost a race with another writer: nothing was
                       // committed, and the same work tried again may pass
        refused_write, // a write failed: nothing was committed
        failed,        // the commit failed: nothing was committed (unknown after a lost
                       // connection, so its decisions must be reported as not made)
    };
    // Writes each state as `update_state` does and commits; the transaction is over either way.
    virtual Commit commit_states(const std::vector<StateWrite>& writes, std::vector<bool>& written,
                                 std::string& error) = 0;

    // The operator's changes, each one statement of its own. `set_disabled` moves the record's
    // version on, so that a decision made on the record before it is made again after.
    virtual Lookup set_disabled(const std::string& user, bool disabled, std::string& error) = 0;
    virtual Lookup remove(const std::string& user, std::string& error) = 0;
    // One page of users; a damaged record fails the page, saying whose it is.
    virtual bool list(const UserQuery& query, std::vector<ListedUser>& out, std::string& error) = 0;

    // The audit records: appended in one transaction, queried a page at a time, counted by step
    // from `since` (a series of `width`-second steps), and pruned to those since `oldest` and
    // the newest `keep_rows` of them.
    virtual bool append_audit(const std::vector<AuditRecord>& records, std::string& error) = 0;
    virtual bool query_audit(const AuditQuery& query, std::vector<AuditRecord>& out,
                             std::string& error) = 0;
    virtual bool count_audit(std::int64_t since, std::int64_t width, std::vector<AuditCount>& out,
                             std::string& error) = 0;
    virtual bool prune_audit(std::int64_t oldest, std::int64_t keep_rows, std::string& error) = 0;
    // The users in each standing at `now`.
    virtual bool count_users(std::int64_t now, UserCounts& out, std::string& error) = 0;

    // The value that tells whether a server key is the one this database's seeds are sealed
    // under; missing until the first key is set.
    virtual Lookup key_check(Bytes& out, std::string& error) = 0;
    virtual bool set_key_check(const Bytes& check, std::string& error) = 0;

    // Whether the database answers a trivial statement within `within` (or its own deadline,
    // if shorter): what a readiness check asks. A ping that runs out of time does not count as
    // a call that did, but one that answers counts as an answer.
    virtual bool ping(std::chrono::milliseconds within, std::string& error) = 0;

    // True when the database still holds seeds in the clear (written by an older version).
    virtual bool has_clear_seeds() = 0;
    // Seals every clear seed and records the key check, all in one transaction.
    virtual bool seal_clear_seeds(const SealSeed& seal, const Bytes& key_check,
                                  std::string& error) = 0;
};

// The embedded store: one SQLite file, created with mode 0600 when `create` and missing. A
// call waits at most `busy` for another process's write lock; `health` (if any) hears of
// writes refused for want of room and of writes that went in.
std::unique_ptr<UserStore> open_sqlite_store(const std::string& path, bool create,
                                             std::chrono::milliseconds busy,
                                             std::shared_ptr<StoreHealth> health,
                                             std::string& error);

// `--db postgresql://...` (or postgres://) names a shared PostgreSQL database.
bool is_postgres_url(const std::string& db);

// The shared store: a PostgreSQL database given by a libpq connection URL; its tables are made
// when missing. Connecting, and every call after, answers within `timeout` or fails saying so:
// a server that does not answer in time (stopped, cut off, stuck on a lock) is given up on, the
// connection closed so that the server ends what it was doing for it, and `health` (if any)
// told; one that answers is told too, and so are writes refused for want of room.
std::unique_ptr<UserStore> open_postgres_store(const std::string& url,
                                               std::chrono::milliseconds timeout,
                                               std::shared_ptr<StoreHealth> health,
                                               std::string& error);

} // namespace otpd

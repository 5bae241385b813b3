// The shared store: one PostgreSQL database that several servers use at once. The schema is the
// embedded store's, column for column; each state change is the same conditional UPDATE on the
// record's version, which PostgreSQL re-checks against the newest row when two transactions
// race, so only one of two servers deciding on the same state can write.
#include "store/user_row.h"
#include "store/user_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace otpd {

namespace {

// The advisory lock taken while the schema is made, so that servers starting together do not
// race on it. Any key does as long as every server takes the same one. This one was the default
// registration port's number, reused when the store was written; it has nothing to do with the
// port (a server on another port takes it all the same) and must not change with it: a server of
// an earlier build making the schema beside this one has to wait on the same lock. Written as
// the statement's text, since it goes into it as it is.
constexpr char kSchemaLockKey[] = "7100";
constexpr auto kSchemaLock = sql_text("SELECT pg_advisory_xact_lock(", kSchemaLockKey, ")");

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta ("
    " name TEXT PRIMARY KEY NOT NULL,"
    " value BYTEA NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users ("
    " \"user\" TEXT PRIMARY KEY NOT NULL,"
    " code_salt BYTEA NOT NULL,"
    " code_hash BYTEA NOT NULL,"
    " code_iterations INTEGER NOT NULL,"
    " sealed_seed BYTEA NOT NULL,"
    " env_info BYTEA NOT NULL,"
    " enrolled_at BIGINT NOT NULL,"
    " registered_at BIGINT,"
    " last_counter BIGINT,"
    " drift BIGINT NOT NULL DEFAULT 0,"
    " failures INTEGER NOT NULL DEFAULT 0,"
    " locked_until BIGINT NOT NULL DEFAULT 0,"
    " version BIGINT NOT NULL DEFAULT 0,"
    " disabled INTEGER NOT NULL DEFAULT 0)",
};

// The audit records beside the log's lines, made when missing (a database of a version before
// them); the ids of a sequence, never given twice.
constexpr const char* kAuditSchema[] = {
    "CREATE TABLE IF NOT EXISTS audit ("
    " id BIGSERIAL PRIMARY KEY,"
    " time BIGINT NOT NULL,"
    " event TEXT NOT NULL,"
    " \"user\" TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " peer TEXT NOT NULL,"
    " detail TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS audit_time ON audit (time)",
    "CREATE INDEX IF NOT EXISTS audit_user ON audit (\"user\", id)",
};

constexpr const char* kUniqueViolation = "23505";
constexpr const char* kSerializationFailure = "40001";
constexpr const char* kDeadlockDetected = "40P01";
constexpr const char* kDiskFull = "53100";
constexpr const char* kQueryCanceled = "57014"; // statement_timeout

// PostgreSQL's text holds no NUL byte, and libpq would cut a text parameter at the first one:
// no stored name has one, so such a name is nobody rather than the name before it.
bool storable(const std::string& text) {
    return text.find('\0') == std::string::npos;
}

// Parameters of one statement: numbers and text as text, bytes as binary.
class Params {
  public:
    void text(const std::string& value) { add(value, 0); }
    void integer(std::int64_t value) { add(std::to_string(value), 0); }
    void optional(const std::optional<std::int64_t>& value) {
        if (value) {
            integer(*value);
        } else {
            null();
        }
    }
    void bytes(const std::uint8_t* data, std::size_t size) {
        add(std::string(reinterpret_cast<const char*>(data), size), 1);
    }
    void null() {
        storage_.emplace_back();
        nulls_.push_back(true);
        formats_.push_back(0);
    }

    int count() const { return static_cast<int>(storage_.size()); }
    // Valid until the next add.
    std::vector<const char*> values() const {
        std::vector<const char*> out;
        for (std::size_t i = 0; i < storage_.size(); ++i) {
            out.push_back(nulls_[i] ? nullptr : storage_[i].data());
        }
        return out;
    }
    std::vector<int> lengths() const {
        std::vector<int> out;
        for (const auto& s : storage_) {
            out.push_back(static_cast<int>(s.size()));
        }
        return out;
    }
    const int* formats() const { return formats_.data(); }

  private:
    void add(std::string value, int format) {
        storage_.push_back(std::move(value));
        nulls_.push_back(false);
        formats_.push_back(format);
    }

    std::vector<std::string> storage_;
    std::vector<bool> nulls_;
    std::vector<int> formats_;
};

// Owns one result.
class Result {
  public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}

    PGresult* get() const { return r_; }
    ExecStatusType status() const { return PQresultStatus(r_); }
    bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
    int rows() const { return PQntuples(r_); }
    bool null(int column, int row = 0) const { return PQgetisnull(r_, row, column) != 0; }
    std::int64_t integer(int column, int row = 0) const {
        return std::strtoll(PQgetvalue(r_, row, column), nullptr, 10);
    }
    std::string text(int column, int row = 0) const {
        return std::string(PQgetvalue(r_, row, column),
                           static_cast<std::size_t>(PQgetlength(r_, row, column)));
    }
    // Results come as text; a byte column in its hex form.
    Bytes bytes(int column, int row = 0) const {
        std::size_t size = 0;
        unsigned char* data = PQunescapeBytea(
            reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, column)), &size);
        if (data == nullptr) {
            return {};
        }
        Bytes out(data, data + size);
        PQfreemem(data);
        return out;
    }
    std::string sqlstate() const {
        const char* state = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
        return state != nullptr ? state : "";
    }

  private:
    PGresult* r_;
};

bool fill(const Bytes& from, std::uint8_t* out, std::size_t size) {
    if (from.size() != size) {
        return false;
    }
    std::memcpy(out, from.data(), size);
    return true;
}

// One row of a result, for the shared reading of a user's row.
struct PostgresRow {
    const Result& r;
    int row = 0;
    bool blob(int column, std::uint8_t* out, std::size_t size) const {
        return fill(r.bytes(column, row), out, size);
    }
    Bytes bytes(int column) const { return r.bytes(column, row); }
    std::int64_t integer(int column) const { return r.integer(column, row); }
    std::optional<std::int64_t> integer_or_null(int column) const {
        if (r.null(column, row)) {
            return std::nullopt;
        }
        return r.integer(column, row);
    }
};

// Array parameters in PostgreSQL's text form: `{"a","b"}`, `{1,NULL}`.
class ArrayParam {
  public:
    void text(const std::string& value) {
        start();
        out_ += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
            }
            out_ += c;
        }
        out_ += '"';
    }
    void integer(std::int64_t value) {
        start();
        out_ += std::to_string(value);
    }
    void optional(const std::optional<std::int64_t>& value) {
        if (value) {
            integer(*value);
        } else {
            start();
            out_ += "NULL";
        }
    }
    std::string done() const { return out_ + "}"; }

  private:
    void start() { out_ += out_.size() == 1 ? "" : ","; }
    std::string out_ = "{";
};

using Clock = std::chrono::steady_clock;

class PostgresUserStore final : public UserStore {
  public:
    PostgresUserStore(PGconn* conn, std::chrono::milliseconds timeout,
                      std::shared_ptr<StoreHealth> health)
        : conn_(conn), timeout_(timeout), health_(std::move(health)) {}
    ~PostgresUserStore() override { PQfinish(conn_); }
    PostgresUserStore(const PostgresUserStore&) = delete;
    PostgresUserStore& operator=(const PostgresUserStore&) = delete;

    bool prepare_schema(std::string& error);

    AddOutcome add(const NewUser& user, bool replace, std::string& error) override;
    Lookup find(const std::string& user, StoredUser& out, std::string& error) override;
    UpdateOutcome update_state(const std::string& user, std::int64_t version,
                               const policy::UserState& next, std::string& error) override;
    Read find_locked(const std::vector<std::string>& users, std::vector<LockedUser>& out,
                     std::string& error) override;
    Commit commit_states(const std::vector<StateWrite>& writes, std::vector<bool>& written,
                         std::string& error) override;
    bool begin(std::string& error) override;
    void rollback() override;
    Lookup key_check(Bytes& out, std::string& error) override;
    bool set_key_check(const Bytes& check, std::string& error) override;
    bool ping(std::chrono::milliseconds within, std::string& error) override {
        start_call();
        deadline_ = std::min(deadline_, Clock::now() + within);
        pinging_ = true;
        Result r = run("SELECT 1", Params());
        pinging_ = false;
        return r.ok() || fail(error);
    }
    Lookup set_disabled(const std::string& user, bool disabled, std::string& error) override;
    Lookup remove(const std::string& user, std::string& error) override;
    bool list(const UserQuery& query, std::vector<ListedUser>& out, std::string& error) override;
    bool append_audit(const std::vector<AuditRecord>& records, std::string& error) override;
    bool query_audit(const AuditQuery& query, std::vector<AuditRecord>& out,
                     std::string& error) override;
    bool count_audit(std::int64_t since, std::int64_t width, std::vector<AuditCount>& out,
                     std::string& error) override;
    bool prune_audit(std::int64_t oldest, std::int64_t keep_rows, std::string& error) override;
    bool count_users(std::int64_t now, UserCounts& out, std::string& error) override;
    // Seeds were sealed before this store existed: there is never a clear one.
    bool has_clear_seeds() override { return false; }
    bool seal_clear_seeds(const SealSeed&, const Bytes&, std::string&) override { return true; }

    // Sets the session's own limits, so that a live server that is merely slow ends the
    // statement itself (a clean error, the connection kept) a little before the client would
    // give up on it; false, with `error`, when it cannot be asked.
    bool set_limits(std::string& error);

  private:
    // Starts the deadline of one call to the store: every statement it sends answers by then.
    void start_call() {
        deadline_ = timeout_.count() > 0 ? Clock::now() + timeout_ : Clock::time_point::max();
    }
    // The server did not answer by the deadline: the connection is given up on and closed, so
    // that the server (checking its client, see set_limits) ends what it runs for it and lets
    // go of its rows; every later call fails at once.
    void abandon() {
        if (conn_ != nullptr) {
            PQfinish(conn_);
            conn_ = nullptr;
        }
        if (health_ && !pinging_) {
            health_->timed_out();
        }
    }

    // Waits until a result can be read without blocking, or the deadline passes (abandoning
    // the connection then); false when it passed, or the connection was given up before.
    bool wait_result() {
        if (conn_ == nullptr) {
            return false;
        }
        while (PQisBusy(conn_) != 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (deadline_ != Clock::time_point::max() && left.count() <= 0) {
                abandon();
                return false;
            }
            pollfd wait{PQsocket(conn_), POLLIN, 0};
            int ready = ::poll(&wait, 1,
                               deadline_ == Clock::time_point::max()
                                   ? -1
                                   : static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready < 0 && errno != EINTR) {
                // Never expected; reading now could block past any deadline.
                abandon();
                return false;
            }
            if (ready > 0 && PQconsumeInput(conn_) == 0) {
                // Broken: PQgetResult says how, at once.
                break;
            }
        }
        return true;
    }
    // The next result of what was sent, as PQgetResult gives it; null at the end of a
    // statement's results, and when the deadline passed (then conn_ is null).
    PGresult* next_result() { return wait_result() ? PQgetResult(conn_) : nullptr; }
    // All the results of one statement sent: the first error, or else the last result, as
    // PQexec gives them. `sent` is what the send call returned.
    Result collect(int sent) {
        if (conn_ == nullptr || sent != 1) {
            return Result(nullptr);
        }
        PGresult* kept = nullptr;
        while (PGresult* r = next_result()) {
            if (kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
                PQclear(r);
            } else {
                PQclear(kept);
                kept = r;
            }
        }
        if (conn_ == nullptr) {
            PQclear(kept);
            return Result(nullptr);
        }
        if (health_ && kept != nullptr) {
            health_->answered();
        }
        Result out(kept);
        note_fault(out);
        return out;
    }
    // A statement refused for want of room on the server's disk, or ended by the server at
    // the session's statement_timeout (a lock held too long, a server too slow): the deadline
    // passed all the same.
    void note_fault(const Result& r) {
        if (!health_ || r.ok()) {
            return;
        }
        const std::string state = r.sqlstate();
        if (state == kDiskFull) {
            health_->out_of_room();
        } else if (state == kQueryCanceled) {
            health_->timed_out();
        }
    }
    Lookup change_one(const char* sql, const Params& params, std::string& error);
    // True for a write that went through, which the health check then counts as one.
    bool written(const Result& r) {
        if (r.ok() && health_) {
            health_->wrote();
        }
        return r.ok();
    }
    Result run(const char* sql, const Params& params) {
        if (conn_ == nullptr) {
            return Result(nullptr);
        }
        auto values = params.values();
        auto lengths = params.lengths();
        return collect(PQsendQueryParams(conn_, sql, params.count(), nullptr, values.data(),
                                         lengths.data(), params.formats(), 0));
    }
    // The verify path's two statements are parsed and planned once per connection instead of
    // once per request; `slot` names the statement on this connection.
    Result run_prepared(int slot, const char* sql, const Params& params) {
        const std::string name = "otpd_" + std::to_string(slot);
        if (conn_ == nullptr) {
            return Result(nullptr);
        }
        if (!prepared_[static_cast<std::size_t>(slot)]) {
            Result made = collect(PQsendPrepare(conn_, name.c_str(), sql, params.count(), nullptr));
            if (made.status() != PGRES_COMMAND_OK) {
                return made;
            }
            prepared_[static_cast<std::size_t>(slot)] = true;
        }
        auto values = params.values();
        auto lengths = params.lengths();
        return collect(PQsendQueryPrepared(conn_, name.c_str(), params.count(), values.data(),
                                           lengths.data(), params.formats(), 0));
    }
    static std::string statement_name(int slot) { return "otpd_" + std::to_string(slot); }
    bool prepare(int slot, const char* sql, int count, std::string& error) {
        if (prepared_[static_cast<std::size_t>(slot)]) {
            return true;
        }
        if (conn_ == nullptr) {
            return fail(error);
        }
        Result made =
            collect(PQsendPrepare(conn_, statement_name(slot).c_str(), sql, count, nullptr));
        if (made.status() != PGRES_COMMAND_OK) {
            return fail(error);
        }
        prepared_[static_cast<std::size_t>(slot)] = true;
        return true;
    }
    // A statement of a pipeline: prepared in `slot` with `params`, or (slot below 0) plain SQL
    // without parameters.
    struct Queued {
        int slot;
        const char* sql;
        const Params* params;
    };
    bool send_together(const std::vector<Queued>& queries,
                       std::vector<std::unique_ptr<Result>>& results, std::string& error);
    bool exec(const char* sql, std::string& error) {
        if (conn_ == nullptr) {
            return fail(error);
        }
        Result r = collect(PQsendQuery(conn_, sql));
        return r.ok() || fail(error);
    }
    bool fail(std::string& error) {
        if (conn_ == nullptr) {
            error = "the PostgreSQL database did not answer within " +
                    std::to_string(timeout_.count()) + " ms";
            return false;
        }
        error = PQerrorMessage(conn_);
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
        return false;
    }
    // The failed statement's SQLSTATE tells a lost race from a real fault.
    static bool lost_race(const Result& r) {
        std::string state = r.sqlstate();
        return state == kSerializationFailure || state == kDeadlockDetected;
    }

    static constexpr int kFind = 0;
    static constexpr int kUpdateState = 1;
    static constexpr int kFindLocked = 2;
    static constexpr int kUpdateStates = 3;

    PGconn* conn_; // null once given up on
    std::chrono::milliseconds timeout_;
    std::shared_ptr<StoreHealth> health_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool pinging_ = false; // a ping's own short deadline is no stall
    std::array<bool, 4> prepared_{};
    // `begin` waits to be sent with the statement after it: one round trip fewer.
    bool begin_pending_ = false;
};

bool PostgresUserStore::prepare_schema(std::string& error) {
    start_call();
    std::string ignored;
    if (!exec("BEGIN", error) || !exec(kSchemaLock.data(), error)) {
        exec("ROLLBACK", ignored);
        return false;
    }
    for (const char* sql : kSchema) {
        if (!exec(sql, error)) {
            exec("ROLLBACK", ignored);
            return false;
        }
    }
    // A users table made before users could be disabled gets the column, every user enabled.
    // Asked of the catalogue first: ALTER TABLE would wait for every row lock on the table,
    // and a server opening a connection must not wait behind a transaction under way.
    Result has_disabled = run("SELECT 1 FROM information_schema.columns WHERE table_schema ="
                              " current_schema() AND table_name = 'users'"
                              " AND column_name = 'disabled'",
                              Params());
    if (!has_disabled.ok() ||
        (has_disabled.rows() == 0 &&
         !exec("ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0", error))) {
        if (!has_disabled.ok()) {
            fail(error);
        }
        exec("ROLLBACK", ignored);
        return false;
    }
    // The same for the audit table: CREATE INDEX would wait on the writers of an existing one.
    Result has_audit = run("SELECT 1 FROM information_schema.tables WHERE table_schema ="
                           " current_schema() AND table_name = 'audit'",
                           Params());
    if (!has_audit.ok()) {
        fail(error);
        exec("ROLLBACK", ignored);
        return false;
    }
    if (has_audit.rows() == 0) {
        for (const char* sql : kAuditSchema) {
            if (!exec(sql, error)) {
                exec("ROLLBACK", ignored);
                return false;
            }
        }
    }
    return exec("COMMIT", error);
}

AddOutcome PostgresUserStore::add(const NewUser& user, bool replace, std::string& error) {
    start_call();
    if (!storable(user.user)) {
        error = "a user name cannot hold a NUL byte";
        return AddOutcome::failed;
    }
    static constexpr auto kAdd = sql_text("INSERT INTO users (\"user\", ", kEnrolColumns,
                                          ") VALUES ($1, $2, $3, $4, $5, $6, $7)");
    static constexpr auto kAddOrReplace = sql_text(
        "INSERT INTO users (\"user\", ", kEnrolColumns, ") VALUES ($1, $2, $3, $4, $5, $6, $7)",
        " ON CONFLICT (\"user\") DO UPDATE SET ", kReenrolSet, " version = users.version + 1");
    const char* sql = replace ? kAddOrReplace.data() : kAdd.data();
    Params p;
    p.text(user.user);
    p.bytes(user.code.salt.data(), user.code.salt.size());
    p.bytes(user.code.hash.data(), user.code.hash.size());
    p.integer(user.code.iterations);
    p.bytes(user.sealed_seed.data(), user.sealed_seed.size());
    p.bytes(user.env_info.data(), user.env_info.size());
    p.integer(user.enrolled_at);
    Result r = run(sql, p);
    if (r.ok()) {
        return AddOutcome::added;
    }
    if (r.sqlstate() == kUniqueViolation) {
        return AddOutcome::exists;
    }
    fail(error);
    return AddOutcome::failed;
}

Lookup PostgresUserStore::find(const std::string& user, StoredUser& out, std::string& error) {
    start_call();
    if (!storable(user)) {
        return Lookup::missing;
    }
    Params p;
    p.text(user);
    static constexpr auto kFindSql =
        sql_text("SELECT ", kUserColumns, " FROM users WHERE \"user\" = $1");
    Result r = run_prepared(kFind, kFindSql.data(), p);
    if (!r.ok()) {
        fail(error);
        return Lookup::failed;
    }
    if (r.rows() == 0) {
        return Lookup::missing;
    }
    if (!read_user_row(PostgresRow{r}, out)) {
        error = "damaged record for this user";
        return Lookup::failed;
    }
    return Lookup::found;
}

Lookup PostgresUserStore::set_disabled(const std::string& user, bool disabled, std::string& error) {
    start_call();
    if (!storable(user)) {
        return Lookup::missing;
    }
    Params p;
    p.integer(disabled ? 1 : 0);
    p.text(user);
    return change_one("UPDATE users SET disabled = $1, version = version + 1 WHERE \"user\" = $2",
                      p, error);
}

Lookup PostgresUserStore::remove(const std::string& user, std::string& error) {
    start_call();
    if (!storable(user)) {
        return Lookup::missing;
    }
    Params p;
    p.text(user);
    return change_one("DELETE FROM users WHERE \"user\" = $1", p, error);
}

// An operator's change of one user's row: found when the statement met the row.
Lookup PostgresUserStore::change_one(const char* sql, const Params& params, std::string& error) {
    Result r = run(sql, params);
    if (!written(r)) {
        fail(error);
        return Lookup::failed;
    }
    return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? Lookup::found : Lookup::missing;
}

bool PostgresUserStore::list(const UserQuery& query, std::vector<ListedUser>& out,
                             std::string& error) {
    start_call();
    out.clear();
    if (!storable(query.after) || !storable(query.query)) {
        return true;
    }
    // Names compared and sorted by their bytes ("C"), as the embedded store does, whatever the
    // database's own collation: a page then starts exactly after the last one's end.
    static constexpr auto kList =
        sql_text("SELECT ", kUserColumns, ", \"user\" FROM users WHERE \"user\" COLLATE \"C\" > $1",
                 " AND ($2 = '' OR strpos(\"user\", $2) > 0) AND ($3::integer < 0 OR ",
                 kStandingBeforeNow, "$4::bigint", kStandingAfterNow,
                 " = $3::integer) ORDER BY \"user\" COLLATE \"C\" LIMIT $5");
    Params p;
    p.text(query.after);
    p.text(query.query);
    p.integer(query.standing ? static_cast<int>(*query.standing) : -1);
    p.integer(query.now);
    p.integer(query.limit);
    Result r = run(kList.data(), p);
    if (!r.ok()) {
        return fail(error);
    }
    for (int row = 0; row < r.rows(); ++row) {
        ListedUser& listed = out.emplace_back();
        listed.user = r.text(kUserColumnCount, row);
        if (!read_user_row(PostgresRow{r, row}, listed.record)) {
            error = "damaged record for user " + listed.user;
            out.clear();
            return false;
        }
    }
    return true;
}

namespace {

// A text of the audit log as PostgreSQL can hold it: a NUL (which no line should carry) as
// U+FFFD.
std::string storable_text(const std::string& text) {
    if (storable(text)) {
        return text;
    }
    std::string out;
    for (char c : text) {
        out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    }
    return out;
}

} // namespace

bool PostgresUserStore::append_audit(const std::vector<AuditRecord>& records, std::string& error) {
    start_call();
    if (records.empty()) {
        return true;
    }
    // One statement for the batch, its columns as arrays: one round trip however many.
    ArrayParam time, event, user, outcome, peer, detail;
    for (const AuditRecord& record : records) {
        time.integer(record.time);
        event.text(storable_text(record.event));
        user.text(storable_text(record.user));
        outcome.text(storable_text(record.outcome));
        peer.text(storable_text(record.peer));
        detail.text(storable_text(record.detail));
    }
    Params p;
    for (const ArrayParam* column : {&time, &event, &user, &outcome, &peer, &detail}) {
        p.text(column->done());
    }
    Result r = run("INSERT INTO audit (time, event, \"user\", outcome, peer, detail)"
                   " SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[],"
                   " $5::text[], $6::text[])",
                   p);
    return written(r) || fail(error);
}

bool PostgresUserStore::query_audit(const AuditQuery& query, std::vector<AuditRecord>& out,
                                    std::string& error) {
    start_call();
    out.clear();
    if (!storable(query.user) || !storable(query.outcome)) {
        return true;
    }
    static constexpr char kFilter[] =
        " AND ($1::bigint = 0 OR id < $1::bigint) AND ($3 = '' OR outcome = $3)"
        " AND ($4::bigint = 0 OR time >= $4::bigint) AND ($5::bigint = 0 OR time < $5::bigint)"
        " ORDER BY id DESC LIMIT $6";
    static constexpr auto kOfUser =
        sql_text("SELECT id, time, event, \"user\", outcome, peer, detail FROM audit"
                 " WHERE \"user\" = $2",
                 kFilter);
    static constexpr auto kOfAll =
        sql_text("SELECT id, time, event, \"user\", outcome, peer, detail FROM audit"
                 " WHERE $2 = ''",
                 kFilter);
    Params p;
    p.integer(query.below);
    p.text(query.user);
    p.text(query.outcome);
    p.integer(query.since);
    p.integer(query.before);
    p.integer(query.limit);
    Result r = run(query.user.empty() ? kOfAll.data() : kOfUser.data(), p);
    if (!r.ok()) {
        return fail(error);
    }
    for (int row = 0; row < r.rows(); ++row) {
        out.push_back(AuditRecord{.id = r.integer(0, row),
                                  .time = r.integer(1, row),
                                  .event = r.text(2, row),
                                  .user = r.text(3, row),
                                  .outcome = r.text(4, row),
                                  .peer = r.text(5, row),
                                  .detail = r.text(6, row)});
    }
    return true;
}

bool PostgresUserStore::count_audit(std::int64_t since, std::int64_t width,
                                    std::vector<AuditCount>& out, std::string& error) {
    start_call();
    out.clear();
    Params p;
    p.integer(since);
    p.integer(width);
    Result r = run("SELECT (time - $1::bigint) / $2::bigint, event, outcome, COUNT(*) FROM audit"
                   " WHERE time >= $1::bigint GROUP BY 1, 2, 3",
                   p);
    if (!r.ok()) {
        return fail(error);
    }
    for (int row = 0; row < r.rows(); ++row) {
        out.push_back(AuditCount{.step = r.integer(0, row),
                                 .event = r.text(1, row),
                                 .outcome = r.text(2, row),
                                 .count = r.integer(3, row)});
    }
    return true;
}

bool PostgresUserStore::prune_audit(std::int64_t oldest, std::int64_t keep_rows,
                                    std::string& error) {
    start_call();
    Params p;
    p.integer(oldest);
    p.integer(keep_rows);
    Result r = run("DELETE FROM audit WHERE time < $1::bigint OR id <= (SELECT id FROM audit"
                   " ORDER BY id DESC LIMIT 1 OFFSET $2::bigint)",
                   p);
    return written(r) || fail(error);
}

bool PostgresUserStore::count_users(std::int64_t now, UserCounts& out, std::string& error) {
    start_call();
    out = UserCounts{};
    static constexpr auto kCount = sql_text("SELECT ", kStandingBeforeNow, "$1::bigint",
                                            kStandingAfterNow, ", COUNT(*) FROM users GROUP BY 1");
    Params p;
    p.integer(now);
    Result r = run(kCount.data(), p);
    if (!r.ok()) {
        return fail(error);
    }
    for (int row = 0; row < r.rows(); ++row) {
        std::int64_t standing = r.integer(0, row);
        std::int64_t count = r.integer(1, row);
        if (standing >= 0 && standing < static_cast<std::int64_t>(out.standing.size())) {
            out.standing[static_cast<std::size_t>(standing)] = count;
        }
        out.total += count;
    }
    return true;
}

UpdateOutcome PostgresUserStore::update_state(const std::string& user, std::int64_t version,
                                              const policy::UserState& next, std::string& error) {
    start_call();
    if (!storable(user)) {
        return UpdateOutcome::changed;
    }
    Params p;
    p.optional(next.registered_at);
    p.optional(next.last_counter);
    p.integer(next.drift);
    p.integer(next.failures);
    p.integer(next.locked_until);
    p.text(user);
    p.integer(version);
    // One statement, so one transaction: of two servers writing on the same version, the
    // second finds the row changed under it and matches nothing.
    Result r = run_prepared(kUpdateState,
                            "UPDATE users SET registered_at = $1, last_counter = $2, drift = $3,"
                            " failures = $4, locked_until = $5, version = version + 1"
                            " WHERE \"user\" = $6 AND version = $7",
                            p);
    if (!written(r)) {
        fail(error);
        return UpdateOutcome::failed;
    }
    return std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? UpdateOutcome::updated
                                                       : UpdateOutcome::changed;
}

// libpq's pipeline mode: every statement sent at once and their results read after one
// round trip. Once one fails, the server skips the rest up to the sync; their results say so.
bool PostgresUserStore::send_together(const std::vector<Queued>& queries,
                                      std::vector<std::unique_ptr<Result>>& results,
                                      std::string& error) {
    for (const Queued& q : queries) {
        if (q.slot >= 0 && !prepare(q.slot, q.sql, q.params->count(), error)) {
            return false;
        }
    }
    if (conn_ == nullptr || PQenterPipelineMode(conn_) != 1) {
        return fail(error);
    }
    bool sent = true;
    for (const Queued& q : queries) {
        if (q.slot < 0) {
            sent = sent &&
                   PQsendQueryParams(conn_, q.sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        } else {
            auto values = q.params->values();
            auto lengths = q.params->lengths();
            sent = sent &&
                   PQsendQueryPrepared(conn_, statement_name(q.slot).c_str(), q.params->count(),
                                       values.data(), lengths.data(), q.params->formats(), 0) == 1;
        }
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    if (sent) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
            PGresult* r = next_result();
            if (r == nullptr) {
                break;
            }
            results.push_back(std::make_unique<Result>(r));
            // Each statement's results end with an empty one.
            while (PGresult* more = next_result()) {
                PQclear(more);
            }
        }
        if (PGresult* sync = next_result()) {
            PQclear(sync);
        }
    }
    if (conn_ == nullptr) {
        // Given up on: the results read so far are all there is.
        results.clear();
        return fail(error);
    }
    if (!sent || results.size() != queries.size()) {
        fail(error);
        PQexitPipelineMode(conn_);
        return false;
    }
    if (health_) {
        health_->answered();
    }
    for (const auto& r : results) {
        note_fault(*r);
    }
    return PQexitPipelineMode(conn_) == 1 || fail(error);
}

bool PostgresUserStore::begin(std::string&) {
    begin_pending_ = true;
    return true;
}

UserStore::Read PostgresUserStore::find_locked(const std::vector<std::string>& users,
                                               std::vector<LockedUser>& out, std::string& error) {
    start_call();
    out.assign(users.size(), {});
    ArrayParam names;
    for (const std::string& user : users) {
        if (storable(user)) {
            names.text(user);
        }
    }
    Params p;
    p.text(names.done());
    std::vector<Queued> queries;
    if (begin_pending_) {
        queries.push_back({-1, "BEGIN", nullptr});
        begin_pending_ = false;
    }
    // FOR UPDATE takes the rows as the sort gives them, and returns each as it is after any
    // transaction that held it has ended.
    static constexpr auto kFindLockedSql =
        sql_text("SELECT ", kUserColumns, ", \"user\" FROM users",
                 " WHERE \"user\" = ANY($1::text[]) ORDER BY \"user\" FOR UPDATE");
    queries.push_back({kFindLocked, kFindLockedSql.data(), &p});
    std::vector<std::unique_ptr<Result>> results;
    if (!send_together(queries, results, error)) {
        return Read::failed;
    }
    for (const auto& r : results) {
        if (!r->ok()) {
            fail(error);
            return lost_race(*r) ? Read::lost_race : Read::failed;
        }
    }
    const Result& r = *results.back();
    for (int row = 0; row < r.rows(); ++row) {
        auto at = std::lower_bound(users.begin(), users.end(), r.text(kUserColumnCount, row));
        if (at == users.end() || *at != r.text(kUserColumnCount, row)) {
            continue;
        }
        LockedUser& user = out[static_cast<std::size_t>(at - users.begin())];
        user.found =
            read_user_row(PostgresRow{r, row}, user.record) ? Lookup::found : Lookup::failed;
    }
    return Read::done;
}

UserStore::Commit PostgresUserStore::commit_states(const std::vector<StateWrite>& writes,
                                                   std::vector<bool>& written, std::string& error) {
    start_call();
    written.assign(writes.size(), false);
    ArrayParam users, versions, registered_at, last_counter, drift, failures, locked_until;
    for (const StateWrite& write : writes) {
        users.text(write.user);
        versions.integer(write.version);
        registered_at.optional(write.next.registered_at);
        last_counter.optional(write.next.last_counter);
        drift.integer(write.next.drift);
        failures.integer(write.next.failures);
        locked_until.integer(write.next.locked_until);
    }
    Params p;
    for (const ArrayParam* array :
         {&users, &versions, &registered_at, &last_counter, &drift, &failures, &locked_until}) {
        p.text(array->done());
    }
    std::vector<Queued> queries;
    if (begin_pending_) {
        queries.push_back({-1, "BEGIN", nullptr});
        begin_pending_ = false;
    }
    if (!writes.empty()) {
        // The conditional update of `update_state`, for every row in one statement; the rows
        // it names are the ones written.
        queries.push_back(
            {kUpdateStates,
             "UPDATE users AS u SET registered_at = v.registered_at,"
             " last_counter = v.last_counter, drift = v.drift, failures = v.failures,"
             " locked_until = v.locked_until, version = u.version + 1"
             " FROM unnest($1::text[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[],"
             " $6::integer[], $7::bigint[])"
             " AS v(\"user\", version, registered_at, last_counter, drift, failures, locked_until)"
             " WHERE u.\"user\" = v.\"user\" AND u.version = v.version RETURNING u.\"user\"",
             &p});
    }
    queries.push_back({-1, "COMMIT", nullptr});
    std::vector<std::unique_ptr<Result>> results;
    Commit outcome = Commit::failed;
    if (send_together(queries, results, error)) {
        const Result& committed = *results.back();
        const Result* update = writes.empty() ? nullptr : results[results.size() - 2].get();
        // The statement that failed, if one did: BEGIN, or the update when BEGIN went before.
        const Result* failed = nullptr;
        if (!results.front()->ok()) {
            failed = results.front().get();
            outcome = failed == update ? Commit::refused_write : Commit::failed;
        } else if (update != nullptr && !update->ok()) {
            failed = update;
            outcome = Commit::refused_write;
        } else if (!committed.ok()) {
            // Deferred checks fail here, and the transaction is gone with them.
            failed = &committed;
        } else if (std::strcmp(PQcmdStatus(committed.get()), "COMMIT") != 0) {
            // A transaction that met an error is aborted: its COMMIT succeeds as a ROLLBACK.
            error = "the transaction was rolled back";
        } else {
            outcome = Commit::done;
            if (health_) {
                health_->wrote();
            }
            std::unordered_map<std::string, std::size_t> index;
            for (std::size_t i = 0; i < writes.size(); ++i) {
                index.emplace(writes[i].user, i);
            }
            for (int row = 0; update != nullptr && row < update->rows(); ++row) {
                if (auto at = index.find(update->text(0, row)); at != index.end()) {
                    written[at->second] = true;
                }
            }
        }
        if (failed != nullptr) {
            fail(error);
            if (lost_race(*failed)) {
                outcome = Commit::lost_race;
            }
        }
    }
    if (conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
        // Still in the transaction after a failed statement: end it.
        rollback();
    }
    return outcome;
}

void PostgresUserStore::rollback() {
    if (begin_pending_) {
        begin_pending_ = false;
        return;
    }
    if (conn_ == nullptr) {
        // Given up on: the server rolls back as it finds the connection closed.
        return;
    }
    start_call();
    std::string ignored;
    exec("ROLLBACK", ignored);
}

bool PostgresUserStore::set_limits(std::string& error) {
    start_call();
    if (timeout_.count() <= 0) {
        return true;
    }
    // Four fifths of the deadline: time left for the error to come back before the client
    // gives up. A transaction left open by a client that stalled is ended as soon, so that
    // its rows do not hold up the other servers.
    Params p;
    p.text(std::to_string(std::max<long long>(1, timeout_.count() * 4 / 5)) + "ms");
    p.text(std::to_string(timeout_.count()) + "ms");
    Result r = run("SELECT set_config('statement_timeout', $1, false),"
                   " set_config('idle_in_transaction_session_timeout', $2, false)",
                   p);
    if (!r.ok()) {
        return fail(error);
    }
    // A client that goes away mid-statement is noticed within a second (PostgreSQL 14 on; an
    // older server does not know the setting, which only costs the statement's own end).
    run("SELECT set_config('client_connection_check_interval', '1s', false)", Params());
    return conn_ != nullptr || fail(error);
}

Lookup PostgresUserStore::key_check(Bytes& out, std::string& error) {
    start_call();
    Result r = run("SELECT value FROM meta WHERE name = 'key_check'", Params());
    if (!r.ok()) {
        fail(error);
        return Lookup::failed;
    }
    if (r.rows() == 0) {
        return Lookup::missing;
    }
    out = r.bytes(0);
    return Lookup::found;
}

bool PostgresUserStore::set_key_check(const Bytes& check, std::string& error) {
    start_call();
    // Only the first key is ever recorded: a second one would orphan the seeds sealed so far.
    Params p;
    p.bytes(check.data(), check.size());
    Result r = run("INSERT INTO meta (name, value) VALUES ('key_check', $1)"
                   " ON CONFLICT (name) DO NOTHING",
                   p);
    return r.ok() || fail(error);
}

} // namespace

bool is_postgres_url(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

namespace {

// Connects without blocking past `deadline`: a server that takes the connection but never
// answers (stopped, or its host gone) would otherwise hold the caller for as long as the
// kernel keeps trying. A connection, or null with `error` (and `late` set when it is for want of
// an answer in time).
PGconn* connect_by(const std::string& url, Clock::time_point deadline, bool& late,
                   std::string& error) {
    const char* keywords[] = {"dbname", nullptr};
    const char* values[] = {url.c_str(), nullptr};
    PGconn* conn = PQconnectStartParams(keywords, values, 1);
    auto failed = [&](const std::string& why) {
        // libpq's message names the host and the reason, never the password.
        error = "cannot connect to the PostgreSQL database: " + why;
        while (!error.empty() && error.back() == '\n') {
            error.pop_back();
        }
        PQfinish(conn);
        return nullptr;
    };
    if (conn == nullptr) {
        return failed("out of memory");
    }
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && polled != PGRES_POLLING_OK &&
           polled != PGRES_POLLING_FAILED) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (deadline != Clock::time_point::max() && left.count() <= 0) {
            late = true;
            return failed("no answer within the deadline");
        }
        // The socket may change as libpq tries the addresses of a host in turn.
        pollfd wait{PQsocket(conn),
                    static_cast<short>(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&wait, 1,
                           deadline == Clock::time_point::max()
                               ? -1
                               : static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR) {
            return failed(std::strerror(errno));
        }
        if (ready > 0) {
            polled = PQconnectPoll(conn);
        }
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        return failed(PQerrorMessage(conn));
    }
    return conn;
}

} // namespace

std::unique_ptr<UserStore> open_postgres_store(const std::string& url,
                                               std::chrono::milliseconds timeout,
                                               std::shared_ptr<StoreHealth> health,
                                               std::string& error) {
    auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    bool late = false;
    PGconn* conn = connect_by(url, deadline, late, error);
    if (conn == nullptr) {
        if (health && late) {
            health->timed_out();
        }
        return nullptr;
    }
    // "relation already exists, skipping" and the like are no news to anyone.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    auto store = std::make_unique<PostgresUserStore>(conn, timeout, std::move(health));
    std::string why;
    if (!store->set_limits(why) || !store->prepare_schema(why)) {
        error = "cannot use the PostgreSQL database: " + why;
        return nullptr;
    }
    return store;
}

} // namespace otpd

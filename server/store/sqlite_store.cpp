// The embedded store: one SQLite file.
#include "store/user_row.h"
#include "store/user_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace otpd {

namespace {

constexpr const char* kUsersColumns = "("
                                      " user TEXT PRIMARY KEY NOT NULL,"
                                      " code_salt BLOB NOT NULL,"
                                      " code_hash BLOB NOT NULL,"
                                      " code_iterations INTEGER NOT NULL,"
                                      " sealed_seed BLOB NOT NULL,"
                                      " env_info BLOB NOT NULL,"
                                      " enrolled_at INTEGER NOT NULL,"
                                      " registered_at INTEGER,"
                                      " last_counter INTEGER,"
                                      " drift INTEGER NOT NULL DEFAULT 0,"
                                      " failures INTEGER NOT NULL DEFAULT 0,"
                                      " locked_until INTEGER NOT NULL DEFAULT 0,"
                                      " version INTEGER NOT NULL DEFAULT 0,"
                                      " disabled INTEGER NOT NULL DEFAULT 0"
                                      ")";

constexpr const char* kMetaSchema = "CREATE TABLE IF NOT EXISTS meta ("
                                    " name TEXT PRIMARY KEY NOT NULL,"
                                    " value BLOB NOT NULL"
                                    ")";

// The audit records beside the log's lines, in a file of their own beside the users' (PATH.audit):
// SQLite lets one writer at a time into a file, and a record for every verify written into the
// users' file held its write lock about as long as the verifies' own writes, halving the verifies
// a second. In their own file they take turns with each other only. AUTOINCREMENT: an id is never
// given twice, even after the newest records are pruned, so a page's cursor never points at
// another record. Made when missing, which is all a database of a version before them needs.
constexpr const char* kAuditSchema = "CREATE TABLE IF NOT EXISTS audit ("
                                     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                     " time INTEGER NOT NULL,"
                                     " event TEXT NOT NULL,"
                                     " user TEXT NOT NULL,"
                                     " outcome TEXT NOT NULL,"
                                     " peer TEXT NOT NULL,"
                                     " detail TEXT NOT NULL);"
                                     "CREATE INDEX IF NOT EXISTS audit_time ON audit (time);"
                                     "CREATE INDEX IF NOT EXISTS audit_user ON audit (user, id)";

// Owns one prepared statement; finalising on every path keeps the connection closable.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    bool text(int index, const std::string& value) {
        return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool blob(int index, const void* data, std::size_t size) {
        return sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }
    bool integer(int index, std::int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    bool optional(int index, const std::optional<std::int64_t>& value) {
        return value ? integer(index, *value) : sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement prepared once for the life of its connection (the verify path runs the same two
// for every request, and parsing them again cost more than running them). Each use resets it and
// clears its bindings on the way out, so that no read snapshot stays open between requests and
// no bound user name lingers.
class CachedStatement {
  public:
    CachedStatement() = default;
    ~CachedStatement() { finalize(); }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    sqlite3_stmt* get(sqlite3* db, const char* sql) {
        if (stmt_ == nullptr && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_,
                                                   nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
        return stmt_;
    }
    void finalize() {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One use of a cached statement; binds like `Statement` and resets it when done.
class StatementUse {
  public:
    explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StatementUse() {
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    bool text(int index, const std::string& value) {
        return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool integer(int index, std::int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    bool optional(int index, const std::optional<std::int64_t>& value) {
        return value ? integer(index, *value) : sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    }

  private:
    sqlite3_stmt* stmt_;
};

bool column_blob(sqlite3_stmt* stmt, int column, std::uint8_t* out, std::size_t size) {
    const void* data = sqlite3_column_blob(stmt, column);
    if (data == nullptr || static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) != size) {
        return false;
    }
    std::memcpy(out, data, size);
    return true;
}

Bytes column_bytes(sqlite3_stmt* stmt, int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
    return data == nullptr ? Bytes{} : Bytes(data, data + sqlite3_column_bytes(stmt, column));
}

std::optional<std::int64_t> column_optional(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_int64(stmt, column);
}

// The stepped row of a statement, for the shared reading of a user's row.
struct SqliteRow {
    sqlite3_stmt* stmt;
    bool blob(int column, std::uint8_t* out, std::size_t size) const {
        return column_blob(stmt, column, out, size);
    }
    Bytes bytes(int column) const { return column_bytes(stmt, column); }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt, column); }
    std::optional<std::int64_t> integer_or_null(int column) const {
        return column_optional(stmt, column);
    }
};

// SQLite lets one writer in at a time and makes the others wait in a sleeping retry loop whose
// steps reach tens of milliseconds. The connections of one process take turns here instead, so
// only writers of other processes ever wait that way.
std::mutex& writer_turn() {
    static std::mutex turn;
    return turn;
}

class SqliteUserStore final : public UserStore {
  public:
    SqliteUserStore(sqlite3* db, std::string path, int busy_ms, std::shared_ptr<StoreHealth> health)
        : db_(db), audit_path_(std::move(path) + ".audit"), busy_ms_(busy_ms),
          health_(std::move(health)) {}
    ~SqliteUserStore() override {
        end_transaction();
        // A connection with statements left unfinalised would not close.
        find_stmt_.finalize();
        update_stmt_.finalize();
        sqlite3_close(db_);
        sqlite3_close(audit_);
    }
    SqliteUserStore(const SqliteUserStore&) = delete;
    SqliteUserStore& operator=(const SqliteUserStore&) = delete;

    bool prepare_schema(std::string& error);

    AddOutcome add(const NewUser& user, bool replace, std::string& error) override;
    Lookup find(const std::string& user, StoredUser& out, std::string& error) override;
    UpdateOutcome update_state(const std::string& user, std::int64_t version,
                               const policy::UserState& next, std::string& error) override;
    // Neither ever loses a race: one writer at a time holds the file's write lock.
    Read find_locked(const std::vector<std::string>& users, std::vector<LockedUser>& out,
                     std::string& error) override;
    Commit commit_states(const std::vector<StateWrite>& writes, std::vector<bool>& written,
                         std::string& error) override;
    bool begin(std::string& error) override;
    void rollback() override;
    Lookup key_check(Bytes& out, std::string& error) override;
    bool set_key_check(const Bytes& check, std::string& error) override;
    // A local file: what can fail is reading it, never an answer that does not come.
    bool ping(std::chrono::milliseconds, std::string& error) override {
        Bytes ignored;
        if (key_check(ignored, error) == Lookup::failed) {
            return false;
        }
        if (health_) {
            health_->answered();
        }
        return true;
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
    bool has_clear_seeds() override { return clear_seeds_; }
    bool seal_clear_seeds(const SealSeed& seal, const Bytes& key_check,
                          std::string& error) override;

  private:
    // What reading one user's row found: `damaged` for a row whose columns do not fit.
    enum class Row { found, missing, damaged, failed };
    Row find_row(const std::string& user, StoredUser& out, std::string& error);

    bool exec(const char* sql, std::string& error);
    // A write went in: the file had room, and no other process held it past the busy time.
    void wrote() {
        if (health_) {
            health_->wrote();
            health_->answered();
        }
    }
    bool fail(std::string& error) {
        if (health_ && sqlite3_errcode(db_) == SQLITE_FULL) {
            health_->out_of_room();
        }
        // Another process held the write lock for all of the busy time: the deadline passed.
        if (health_ && sqlite3_errcode(db_) == SQLITE_BUSY) {
            health_->timed_out();
        }
        error = sqlite3_errmsg(db_);
        return false;
    }
    bool copy_sealed(const SealSeed& seal, std::string& error);
    // Steps a query of at most one row: found with the row ready to read, missing, or failed.
    Lookup step_one(sqlite3_stmt* stmt, std::string& error) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            return Lookup::found;
        }
        if (rc == SQLITE_DONE) {
            return Lookup::missing;
        }
        fail(error);
        return Lookup::failed;
    }

    // Rolls back what is left open (a failed COMMIT keeps its transaction) and gives up the turn.
    void end_transaction() {
        if (sqlite3_get_autocommit(db_) == 0) {
            std::string ignored;
            exec("ROLLBACK", ignored);
        }
        if (turn_.owns_lock()) {
            turn_.unlock();
        }
    }

    // The audit records' file, opened (and made) when first needed; null with `error` when it
    // cannot be.
    sqlite3* audit_db(std::string& error);
    bool audit_fail(std::string& error) {
        error = "the audit records' database " + audit_path_ + ": " + sqlite3_errmsg(audit_);
        return false;
    }

    sqlite3* db_;
    std::string audit_path_;
    int busy_ms_;
    sqlite3* audit_ = nullptr;
    std::shared_ptr<StoreHealth> health_;
    CachedStatement find_stmt_;
    CachedStatement update_stmt_;
    // This process's writer turn, held from `begin` to the end of the transaction.
    std::unique_lock<std::mutex> turn_;
    bool clear_seeds_ = false;
};

bool SqliteUserStore::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool SqliteUserStore::prepare_schema(std::string& error) {
    // Overwrite freed pages, so that replaced seeds and code hashes do not linger in the file.
    // Write-ahead logging: a verification's write is one append and one sync, and readers never
    // wait for a writer. Every commit is still synced (synchronous stays FULL), so an accepted
    // passcode cannot be forgotten and accepted again after a crash.
    if (!exec("PRAGMA secure_delete = ON", error) || !exec("PRAGMA journal_mode = WAL", error) ||
        !exec(kMetaSchema, error)) {
        return false;
    }
    // A users table with a plain seed column was written before seeds were sealed.
    Statement legacy(db_, "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'seed'");
    if (!legacy.ok() || sqlite3_step(legacy.get()) != SQLITE_ROW) {
        return fail(error);
    }
    clear_seeds_ = sqlite3_column_int(legacy.get(), 0) != 0;
    if (clear_seeds_) {
        return true;
    }
    std::string create = std::string("CREATE TABLE IF NOT EXISTS users ") + kUsersColumns;
    if (!exec(create.c_str(), error)) {
        return false;
    }
    // A users table made before users could be disabled gets the column, every user enabled.
    // Two processes opening such a file at once both try: the loser finds the column there.
    Statement has_disabled(
        db_, "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'disabled'");
    if (!has_disabled.ok() || sqlite3_step(has_disabled.get()) != SQLITE_ROW) {
        return fail(error);
    }
    if (sqlite3_column_int(has_disabled.get(), 0) != 0) {
        return true;
    }
    std::string why;
    if (exec("ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0", why)) {
        return true;
    }
    Statement again(db_, "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'disabled'");
    if (again.ok() && sqlite3_step(again.get()) == SQLITE_ROW &&
        sqlite3_column_int(again.get(), 0) != 0) {
        return true;
    }
    error = why;
    return false;
}

AddOutcome SqliteUserStore::add(const NewUser& user, bool replace, std::string& error) {
    if (clear_seeds_) {
        error = "the database still holds clear seeds";
        return AddOutcome::failed;
    }
    static constexpr auto kAdd =
        sql_text("INSERT INTO users (user, ", kEnrolColumns, ") VALUES (?, ?, ?, ?, ?, ?, ?)");
    static constexpr auto kAddOrReplace =
        sql_text("INSERT INTO users (user, ", kEnrolColumns, ") VALUES (?, ?, ?, ?, ?, ?, ?)",
                 " ON CONFLICT(user) DO UPDATE SET ", kReenrolSet, " version = version + 1");
    Statement stmt(db_, replace ? kAddOrReplace.data() : kAdd.data());
    const AuthCodeHash& code = user.code;
    if (!stmt.ok() || !stmt.text(1, user.user) ||
        !stmt.blob(2, code.salt.data(), code.salt.size()) ||
        !stmt.blob(3, code.hash.data(), code.hash.size()) || !stmt.integer(4, code.iterations) ||
        !stmt.blob(5, user.sealed_seed.data(), user.sealed_seed.size()) ||
        !stmt.blob(6, user.env_info.data(), user.env_info.size()) ||
        !stmt.integer(7, user.enrolled_at)) {
        fail(error);
        return AddOutcome::failed;
    }
    if (sqlite3_step(stmt.get()) == SQLITE_DONE) {
        return AddOutcome::added;
    }
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return AddOutcome::exists;
    }
    fail(error);
    return AddOutcome::failed;
}

SqliteUserStore::Row SqliteUserStore::find_row(const std::string& user, StoredUser& out,
                                               std::string& error) {
    if (clear_seeds_) {
        error = "the database still holds clear seeds";
        return Row::failed;
    }
    static constexpr auto kFind = sql_text("SELECT ", kUserColumns, " FROM users WHERE user = ?");
    StatementUse stmt(find_stmt_.get(db_, kFind.data()));
    if (!stmt.ok() || !stmt.text(1, user)) {
        fail(error);
        return Row::failed;
    }
    switch (step_one(stmt.get(), error)) {
    case Lookup::found:
        break;
    case Lookup::missing:
        return Row::missing;
    case Lookup::failed:
        return Row::failed;
    }
    if (!read_user_row(SqliteRow{stmt.get()}, out)) {
        error = "damaged record for this user";
        return Row::damaged;
    }
    return Row::found;
}

Lookup SqliteUserStore::find(const std::string& user, StoredUser& out, std::string& error) {
    switch (find_row(user, out, error)) {
    case Row::found:
        return Lookup::found;
    case Row::missing:
        return Lookup::missing;
    case Row::damaged:
    case Row::failed:
        break;
    }
    return Lookup::failed;
}

UpdateOutcome SqliteUserStore::update_state(const std::string& user, std::int64_t version,
                                            const policy::UserState& next, std::string& error) {
    // Inside a transaction the turn is held already.
    std::unique_lock<std::mutex> turn(writer_turn(), std::defer_lock);
    if (!turn_.owns_lock()) {
        turn.lock();
    }
    StatementUse stmt(
        update_stmt_.get(db_, "UPDATE users SET registered_at = ?, last_counter = ?, drift = ?,"
                              " failures = ?, locked_until = ?, version = version + 1"
                              " WHERE user = ? AND version = ?"));
    if (!stmt.ok() || !stmt.optional(1, next.registered_at) ||
        !stmt.optional(2, next.last_counter) || !stmt.integer(3, next.drift) ||
        !stmt.integer(4, next.failures) || !stmt.integer(5, next.locked_until) ||
        !stmt.text(6, user) || !stmt.integer(7, version)) {
        fail(error);
        return UpdateOutcome::failed;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        fail(error);
        return UpdateOutcome::failed;
    }
    // Alone (not in a batch's transaction), the statement was its own commit.
    if (sqlite3_get_autocommit(db_) != 0) {
        wrote();
    }
    return sqlite3_changes(db_) == 1 ? UpdateOutcome::updated : UpdateOutcome::changed;
}

// The transaction holds the file's write lock: no row read inside it can change before it ends.
UserStore::Read SqliteUserStore::find_locked(const std::vector<std::string>& users,
                                             std::vector<LockedUser>& out, std::string& error) {
    out.assign(users.size(), {});
    for (std::size_t i = 0; i < users.size(); ++i) {
        // A damaged record fails only its own user.
        std::string why;
        switch (find_row(users[i], out[i].record, why)) {
        case Row::found:
            out[i].found = Lookup::found;
            break;
        case Row::missing:
            out[i].found = Lookup::missing;
            break;
        case Row::damaged:
            out[i].found = Lookup::failed;
            break;
        case Row::failed:
            error = why;
            return Read::failed;
        }
    }
    return Read::done;
}

UserStore::Commit SqliteUserStore::commit_states(const std::vector<StateWrite>& writes,
                                                 std::vector<bool>& written, std::string& error) {
    written.assign(writes.size(), false);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        switch (update_state(writes[i].user, writes[i].version, writes[i].next, error)) {
        case UpdateOutcome::updated:
            written[i] = true;
            break;
        case UpdateOutcome::changed:
            break;
        case UpdateOutcome::failed:
            end_transaction();
            return Commit::refused_write;
        }
    }
    bool ok = exec("COMMIT", error);
    if (ok) {
        wrote();
    }
    end_transaction();
    return ok ? Commit::done : Commit::failed;
}

Lookup SqliteUserStore::set_disabled(const std::string& user, bool disabled, std::string& error) {
    std::lock_guard<std::mutex> turn(writer_turn());
    Statement stmt(db_, "UPDATE users SET disabled = ?, version = version + 1 WHERE user = ?");
    if (!stmt.ok() || !stmt.integer(1, disabled ? 1 : 0) || !stmt.text(2, user) ||
        sqlite3_step(stmt.get()) != SQLITE_DONE) {
        fail(error);
        return Lookup::failed;
    }
    wrote();
    return sqlite3_changes(db_) == 1 ? Lookup::found : Lookup::missing;
}

Lookup SqliteUserStore::remove(const std::string& user, std::string& error) {
    std::lock_guard<std::mutex> turn(writer_turn());
    Statement stmt(db_, "DELETE FROM users WHERE user = ?");
    if (!stmt.ok() || !stmt.text(1, user) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
        fail(error);
        return Lookup::failed;
    }
    wrote();
    return sqlite3_changes(db_) == 1 ? Lookup::found : Lookup::missing;
}

bool SqliteUserStore::list(const UserQuery& query, std::vector<ListedUser>& out,
                           std::string& error) {
    out.clear();
    if (clear_seeds_) {
        error = "the database still holds clear seeds";
        return false;
    }
    // The primary key's order is the bytes' order (BINARY), so a page starts where the index
    // does and costs its own rows only.
    static constexpr auto kList =
        sql_text("SELECT ", kUserColumns, ", user FROM users WHERE user > ?1",
                 " AND (?2 = '' OR instr(user, ?2) > 0) AND (?3 < 0 OR ", kStandingBeforeNow, "?4",
                 kStandingAfterNow, " = ?3) ORDER BY user LIMIT ?5");
    Statement stmt(db_, kList.data());
    if (!stmt.ok() || !stmt.text(1, query.after) || !stmt.text(2, query.query) ||
        !stmt.integer(3, query.standing ? static_cast<int>(*query.standing) : -1) ||
        !stmt.integer(4, query.now) || !stmt.integer(5, query.limit)) {
        return fail(error);
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        ListedUser& listed = out.emplace_back();
        const auto* name = sqlite3_column_text(stmt.get(), kUserColumnCount);
        listed.user.assign(
            reinterpret_cast<const char*>(name),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), kUserColumnCount)));
        if (!read_user_row(SqliteRow{stmt.get()}, listed.record)) {
            error = "damaged record for user " + listed.user;
            out.clear();
            return false;
        }
    }
    return rc == SQLITE_DONE || fail(error);
}

namespace {

std::string column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = sqlite3_column_text(stmt, column);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

} // namespace

// The records' writers of this process take turns here, apart from the users' writers.
std::mutex& audit_turn() {
    static std::mutex turn;
    return turn;
}

sqlite3* SqliteUserStore::audit_db(std::string& error) {
    if (audit_ != nullptr) {
        return audit_;
    }
    // Made by us so that it is never readable by others, as the users' file.
    int fd = ::open(audit_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + audit_path_ + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    if (sqlite3_open_v2(audit_path_.c_str(), &audit_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        audit_fail(error);
        sqlite3_close(audit_);
        audit_ = nullptr;
        return nullptr;
    }
    sqlite3_busy_timeout(audit_, busy_ms_);
    // A commit is not synced: the audit log is the record that loses nothing, this file a copy
    // of it. Only a checkpoint syncs, which keeps the file whole across a power cut. Those syncs
    // share the file system's journal with the users' file, whose every commit is synced and
    // waits behind whatever a sync of ours is writing: checkpoints of 64 pages (256 KB) instead
    // of the usual 1000 keep that wait short. Measured at the load bench's saturation, the
    // verifies' p99 went from 11 ms to under 4 ms, about what it is with no table at all.
    char* message = nullptr;
    if (sqlite3_exec(audit_,
                     "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL;"
                     " PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 64",
                     nullptr, nullptr, &message) != SQLITE_OK ||
        sqlite3_exec(audit_, kAuditSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "the audit records' database " + audit_path_ + ": " +
                (message != nullptr ? message : sqlite3_errmsg(audit_));
        sqlite3_free(message);
        sqlite3_close(audit_);
        audit_ = nullptr;
        return nullptr;
    }
    return audit_;
}

bool SqliteUserStore::append_audit(const std::vector<AuditRecord>& records, std::string& error) {
    if (records.empty()) {
        return true;
    }
    sqlite3* db = audit_db(error);
    if (db == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> turn(audit_turn());
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return audit_fail(error);
    }
    bool ok = true;
    {
        Statement stmt(db, "INSERT INTO audit (time, event, user, outcome, peer, detail)"
                           " VALUES (?, ?, ?, ?, ?, ?)");
        ok = stmt.ok();
        for (std::size_t i = 0; ok && i < records.size(); ++i) {
            const AuditRecord& record = records[i];
            ok = stmt.integer(1, record.time) && stmt.text(2, record.event) &&
                 stmt.text(3, record.user) && stmt.text(4, record.outcome) &&
                 stmt.text(5, record.peer) && stmt.text(6, record.detail) &&
                 sqlite3_step(stmt.get()) == SQLITE_DONE;
            sqlite3_reset(stmt.get());
        }
    }
    if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        audit_fail(error);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

bool SqliteUserStore::query_audit(const AuditQuery& query, std::vector<AuditRecord>& out,
                                  std::string& error) {
    out.clear();
    sqlite3* db = audit_db(error);
    if (db == nullptr) {
        return false;
    }
    // Newest first by id. One user's records are read through the index by user and id; a
    // condition that holds for any user when none is asked would keep the planner from it,
    // and a query for one user among a million records would read them all.
    static constexpr char kFilter[] =
        " AND (?1 = 0 OR id < ?1) AND (?3 = '' OR outcome = ?3) AND (?4 = 0 OR time >= ?4)"
        " AND (?5 = 0 OR time < ?5) ORDER BY id DESC LIMIT ?6";
    static constexpr auto kOfUser = sql_text(
        "SELECT id, time, event, user, outcome, peer, detail FROM audit WHERE user = ?2", kFilter);
    static constexpr auto kOfAll = sql_text(
        "SELECT id, time, event, user, outcome, peer, detail FROM audit WHERE ?2 = ''", kFilter);
    Statement stmt(db, query.user.empty() ? kOfAll.data() : kOfUser.data());
    if (!stmt.ok() || !stmt.integer(1, query.below) || !stmt.text(2, query.user) ||
        !stmt.text(3, query.outcome) || !stmt.integer(4, query.since) ||
        !stmt.integer(5, query.before) || !stmt.integer(6, query.limit)) {
        return audit_fail(error);
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        AuditRecord& record = out.emplace_back();
        record.id = sqlite3_column_int64(stmt.get(), 0);
        record.time = sqlite3_column_int64(stmt.get(), 1);
        record.event = column_text(stmt.get(), 2);
        record.user = column_text(stmt.get(), 3);
        record.outcome = column_text(stmt.get(), 4);
        record.peer = column_text(stmt.get(), 5);
        record.detail = column_text(stmt.get(), 6);
    }
    return rc == SQLITE_DONE || audit_fail(error);
}

bool SqliteUserStore::count_audit(std::int64_t since, std::int64_t width,
                                  std::vector<AuditCount>& out, std::string& error) {
    out.clear();
    sqlite3* db = audit_db(error);
    if (db == nullptr) {
        return false;
    }
    Statement stmt(db, "SELECT (time - ?1) / ?2, event, outcome, COUNT(*) FROM audit"
                       " WHERE time >= ?1 GROUP BY 1, 2, 3");
    if (!stmt.ok() || !stmt.integer(1, since) || !stmt.integer(2, width)) {
        return audit_fail(error);
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        out.push_back(AuditCount{.step = sqlite3_column_int64(stmt.get(), 0),
                                 .event = column_text(stmt.get(), 1),
                                 .outcome = column_text(stmt.get(), 2),
                                 .count = sqlite3_column_int64(stmt.get(), 3)});
    }
    return rc == SQLITE_DONE || audit_fail(error);
}

bool SqliteUserStore::prune_audit(std::int64_t oldest, std::int64_t keep_rows, std::string& error) {
    sqlite3* db = audit_db(error);
    if (db == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> turn(audit_turn());
    Statement stmt(db, "DELETE FROM audit WHERE time < ?1 OR id <= (SELECT id FROM audit"
                       " ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    if (!stmt.ok() || !stmt.integer(1, oldest) || !stmt.integer(2, keep_rows) ||
        sqlite3_step(stmt.get()) != SQLITE_DONE) {
        return audit_fail(error);
    }
    return true;
}

bool SqliteUserStore::count_users(std::int64_t now, UserCounts& out, std::string& error) {
    out = UserCounts{};
    if (clear_seeds_) {
        error = "the database still holds clear seeds";
        return false;
    }
    static constexpr auto kCount = sql_text("SELECT ", kStandingBeforeNow, "?1", kStandingAfterNow,
                                            ", COUNT(*) FROM users GROUP BY 1");
    Statement stmt(db_, kCount.data());
    if (!stmt.ok() || !stmt.integer(1, now)) {
        return fail(error);
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        std::int64_t standing = sqlite3_column_int64(stmt.get(), 0);
        std::int64_t count = sqlite3_column_int64(stmt.get(), 1);
        if (standing >= 0 && standing < static_cast<std::int64_t>(out.standing.size())) {
            out.standing[static_cast<std::size_t>(standing)] = count;
        }
        out.total += count;
    }
    return rc == SQLITE_DONE || fail(error);
}

bool SqliteUserStore::begin(std::string& error) {
    turn_ = std::unique_lock<std::mutex>(writer_turn());
    // IMMEDIATE takes the write lock now, waiting out other processes' writers for the busy
    // time, rather than failing at the first update with the reads already done.
    if (!exec("BEGIN IMMEDIATE", error)) {
        end_transaction();
        return false;
    }
    return true;
}

void SqliteUserStore::rollback() {
    end_transaction();
}

Lookup SqliteUserStore::key_check(Bytes& out, std::string& error) {
    Statement stmt(db_, "SELECT value FROM meta WHERE name = 'key_check'");
    if (!stmt.ok()) {
        fail(error);
        return Lookup::failed;
    }
    if (Lookup stepped = step_one(stmt.get(), error); stepped != Lookup::found) {
        return stepped;
    }
    out = column_bytes(stmt.get(), 0);
    return Lookup::found;
}

bool SqliteUserStore::set_key_check(const Bytes& check, std::string& error) {
    // Only the first key is ever recorded: a second one would orphan the seeds sealed so far.
    Statement stmt(db_, "INSERT OR IGNORE INTO meta (name, value) VALUES ('key_check', ?)");
    if (!stmt.ok() || !stmt.blob(1, check.data(), check.size()) ||
        sqlite3_step(stmt.get()) != SQLITE_DONE) {
        return fail(error);
    }
    return true;
}

bool SqliteUserStore::copy_sealed(const SealSeed& seal, std::string& error) {
    std::string create = std::string("CREATE TABLE users_sealed ") + kUsersColumns;
    if (!exec(create.c_str(), error)) {
        return false;
    }
    Statement rows(db_, "SELECT user, code_salt, code_hash, code_iterations, seed, env_info,"
                        " enrolled_at, registered_at FROM users");
    Statement insert(db_, "INSERT INTO users_sealed (user, code_salt, code_hash,"
                          " code_iterations, sealed_seed, env_info, enrolled_at, registered_at)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!rows.ok() || !insert.ok()) {
        return fail(error);
    }
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        sqlite3_stmt* row = rows.get();
        std::string user(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
        Seed seed{};
        if (!column_blob(row, 4, seed.data(), seed.size())) {
            error = "damaged seed of an existing user";
            return false;
        }
        std::optional<Bytes> sealed = seal(user, seed);
        if (!sealed) {
            error = "cannot seal the seed of an existing user";
            return false;
        }
        sqlite3_reset(insert.get());
        for (int column = 1; column <= 3; ++column) {
            sqlite3_bind_value(insert.get(), column + 1, sqlite3_column_value(row, column));
        }
        if (!insert.text(1, user) || !insert.blob(5, sealed->data(), sealed->size()) ||
            sqlite3_bind_value(insert.get(), 6, sqlite3_column_value(row, 5)) != SQLITE_OK ||
            sqlite3_bind_value(insert.get(), 7, sqlite3_column_value(row, 6)) != SQLITE_OK ||
            sqlite3_bind_value(insert.get(), 8, sqlite3_column_value(row, 7)) != SQLITE_OK ||
            sqlite3_step(insert.get()) != SQLITE_DONE) {
            return fail(error);
        }
    }
    return rc == SQLITE_DONE || fail(error);
}

bool SqliteUserStore::seal_clear_seeds(const SealSeed& seal, const Bytes& key_check,
                                       std::string& error) {
    if (!clear_seeds_) {
        return true;
    }
    if (!exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    // Another process may have migrated while we waited for the lock.
    bool still_clear = false;
    {
        // Finalised before the table is dropped, which it would otherwise keep locked.
        Statement legacy(db_,
                         "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'seed'");
        still_clear = legacy.ok() && sqlite3_step(legacy.get()) == SQLITE_ROW &&
                      sqlite3_column_int(legacy.get(), 0) != 0;
    }
    bool ok = !still_clear || (copy_sealed(seal, error) && exec("DROP TABLE users", error) &&
                               exec("ALTER TABLE users_sealed RENAME TO users", error));
    ok = ok && set_key_check(key_check, error);
    if (!ok || !exec("COMMIT", error)) {
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }
    clear_seeds_ = false;
    // With secure_delete the old pages are zeroed; rebuilding the file also drops them.
    std::string ignored;
    exec("VACUUM", ignored);
    return true;
}

} // namespace

std::unique_ptr<UserStore> open_sqlite_store(const std::string& path, bool create,
                                             std::chrono::milliseconds busy,
                                             std::shared_ptr<StoreHealth> health,
                                             std::string& error) {
    if (create) {
        // Create the file ourselves so that it is never readable by others, not even briefly;
        // SQLite gives its journal the same mode.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    // Without the memory statistics nobody reads, which take one mutex of the whole library for
    // each allocation, so that the connections of the verifier and of the audit records never
    // wait on each other there. Only before the library is first used; later it is a no-op.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    // Nothing said (a caller outside `serve` and the commands): what SQLite waited before the
    // deadline could be chosen.
    const int busy_ms = static_cast<int>(busy.count() > 0 ? busy.count() : 5000);
    sqlite3_busy_timeout(db, busy_ms);
    auto store = std::make_unique<SqliteUserStore>(db, path, busy_ms, std::move(health));
    std::string why;
    if (!store->prepare_schema(why)) {
        error = "cannot use database " + path + ": " + why;
        return nullptr;
    }
    return store;
}

} // namespace otpd

/*
 * Keeps enrolled users in one SQLite table, with a hashed code, a seed and the time of
 * registration for each. UserStore::open prepares the file and schema and hands the connection to
 * the store, which closes it on destruction. add inserts or replaces a user with registered_at
 * NULL, find reads the record back, and burn sets registered_at once, so NULL means the code is
 * still unused. Each of these prepares its own Statement and leaves the SQLite error text in
 * last_error_ when the database fails.
 */
#include "user_store.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace otpd {

namespace {

// Run on each open; IF NOT EXISTS leaves a table that is already there as it is, so a column added
// here would not reach existing files. registered_at is the one column that may be NULL.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS users ("
                                " user TEXT PRIMARY KEY NOT NULL,"
                                " code_salt BLOB NOT NULL,"
                                " code_hash BLOB NOT NULL,"
                                " code_iterations INTEGER NOT NULL,"
                                " seed BLOB NOT NULL,"
                                " env_info BLOB NOT NULL,"
                                " enrolled_at INTEGER NOT NULL,"
                                " registered_at INTEGER"
                                ")";

// Owns one prepared statement; finalising on every path keeps the connection closable.
class Statement {
  public:
    // A failed prepare leaves stmt_ null, so check ok() before binding or stepping.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    // Finalising a null statement is a no-op, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    // Bind indexes start at 1, while result columns start at 0. SQLITE_TRANSIENT makes SQLite copy
    // the value, so the caller's buffer need not outlive the call.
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

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Copies the bytes out because SQLite's pointer is valid only until the statement moves on or is
// finalised. NULL, an empty blob and a wrong length all give false and leave `out` untouched.
bool column_blob(sqlite3_stmt* stmt, int column, std::uint8_t* out, std::size_t size) {
    const void* data = sqlite3_column_blob(stmt, column);
    if (data == nullptr || static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) != size) {
        return false;
    }
    std::memcpy(out, data, size);
    return true;
}

} // namespace

// Wipes the clear seed, so it does not stay in freed memory when a record goes out of scope.
UserRecord::~UserRecord() {
    OPENSSL_cleanse(seed.data(), seed.size());
}

std::unique_ptr<UserStore> UserStore::open(const std::string& path, bool create,
                                           std::string& error) {
    if (create) {
        // Create the file ourselves so that it is never readable by others, not even briefly;
        // SQLite gives its journal the same mode.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // An empty file is a valid new SQLite database. EEXIST is accepted too, so `create` also
        // works on a database that is already there, whose mode is left unchanged.
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    // SQLITE_OPEN_CREATE is left out on purpose: a missing file is an error here unless the block
    // above has made it.
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite may hand back a connection even when opening fails. It holds the error text, so it is
    // closed after the message is built; it is null when SQLite could not allocate it.
    if (rc != SQLITE_OK) {
        error = "cannot open database " + path + ": " +
                (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    // From here the store owns the connection, and the error return below closes it through the
    // destructor.
    std::unique_ptr<UserStore> store(new UserStore(db));
    sqlite3_busy_timeout(db, 5000);
    // Overwrite freed pages, so that replaced seeds and code hashes do not linger in the file.
    if (!store->exec("PRAGMA secure_delete = ON") || !store->exec(kSchema)) {
        error = "cannot use database " + path + ": " + store->last_error();
        return nullptr;
    }
    return store;
}

// sqlite3_close refuses while statements are open; the methods here keep theirs local, so they are
// finalised by then.
UserStore::~UserStore() {
    sqlite3_close(db_);
}

bool UserStore::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The text is taken before sqlite3_free releases it; freeing a null message does nothing.
        last_error_ = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }
    return true;
}

// With `replace`, an existing row is deleted and a new one inserted, so the old code, seed and
// registration go together and the user can register again. Without it, a user who is already
// there is left unchanged and reported as `exists`.
AddOutcome UserStore::add(const std::string& user, const AuthCodeHash& code, const Seed& seed,
                          const EnvInfo& env_info, std::int64_t now, bool replace) {
    const char* sql = replace ? "INSERT OR REPLACE INTO users (user, code_salt, code_hash,"
                                " code_iterations, seed, env_info, enrolled_at, registered_at)"
                                " VALUES (?, ?, ?, ?, ?, ?, ?, NULL)"
                              : "INSERT INTO users (user, code_salt, code_hash,"
                                " code_iterations, seed, env_info, enrolled_at, registered_at)"
                                " VALUES (?, ?, ?, ?, ?, ?, ?, NULL)";
    Statement stmt(db_, sql);
    if (!stmt.ok() || !stmt.text(1, user) || !stmt.blob(2, code.salt.data(), code.salt.size()) ||
        !stmt.blob(3, code.hash.data(), code.hash.size()) || !stmt.integer(4, code.iterations) ||
        !stmt.blob(5, seed.data(), seed.size()) ||
        !stmt.blob(6, env_info.data(), env_info.size()) || !stmt.integer(7, now)) {
        last_error_ = sqlite3_errmsg(db_);
        return AddOutcome::failed;
    }
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) {
        return AddOutcome::added;
    }
    // The extended code tells a duplicate user from other constraint failures such as NOT NULL,
    // which count as `failed`.
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return AddOutcome::exists;
    }
    last_error_ = sqlite3_errmsg(db_);
    return AddOutcome::failed;
}

// Column numbers below follow the order of the SELECT list, so change both together. On `failed`,
// `out` may be partly filled.
Lookup UserStore::find(const std::string& user, UserRecord& out) {
    Statement stmt(db_, "SELECT code_salt, code_hash, code_iterations, seed, env_info,"
                        " enrolled_at, registered_at FROM users WHERE user = ?");
    if (!stmt.ok() || !stmt.text(1, user)) {
        last_error_ = sqlite3_errmsg(db_);
        return Lookup::failed;
    }
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) {
        return Lookup::missing;
    }
    if (rc != SQLITE_ROW) {
        last_error_ = sqlite3_errmsg(db_);
        return Lookup::failed;
    }
    sqlite3_stmt* row = stmt.get();
    if (!column_blob(row, 0, out.code.salt.data(), out.code.salt.size()) ||
        !column_blob(row, 1, out.code.hash.data(), out.code.hash.size()) ||
        !column_blob(row, 3, out.seed.data(), out.seed.size()) ||
        !column_blob(row, 4, out.env_info.data(), out.env_info.size())) {
        last_error_ = "damaged record for this user";
        return Lookup::failed;
    }
    out.code.iterations = sqlite3_column_int(row, 2);
    out.enrolled_at = sqlite3_column_int64(row, 5);
    // sqlite3_column_int64 would turn NULL into 0, a time like any other, so the type is checked
    // first. The reset matters when the caller reuses `out`.
    if (sqlite3_column_type(row, 6) == SQLITE_NULL) {
        out.registered_at.reset();
    } else {
        out.registered_at = sqlite3_column_int64(row, 6);
    }
    return Lookup::found;
}

// Test and mark are one UPDATE, so of two registrations racing with the same code one changes the
// row and the other matches nothing. The salt ties the update to the record the caller checked: if
// the user was enrolled again with a new salt in between, the new code is not burned.
BurnOutcome UserStore::burn(const std::string& user, const AuthCodeHash& checked,
                            std::int64_t now) {
    Statement stmt(db_, "UPDATE users SET registered_at = ?"
                        " WHERE user = ? AND code_salt = ? AND registered_at IS NULL");
    if (!stmt.ok() || !stmt.integer(1, now) || !stmt.text(2, user) ||
        !stmt.blob(3, checked.salt.data(), checked.salt.size())) {
        last_error_ = sqlite3_errmsg(db_);
        return BurnOutcome::failed;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        last_error_ = sqlite3_errmsg(db_);
        return BurnOutcome::failed;
    }
    // The user is the primary key, so the count is 0 or 1. Zero also covers a user who was removed
    // or enrolled again since the check.
    return sqlite3_changes(db_) == 1 ? BurnOutcome::burned : BurnOutcome::already_used;
}

} // namespace otpd

// The connection to the per-user registry database: one per process, shared by the threads of
// the process and by every copy of this code loaded into it (the host's class lookup and the
// agent library each carry one), never carried across fork. Statements are prepared once per
// connection and key paths resolved once while the database stays unchanged.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestro::platform::posix {

// The statements of the registry, each prepared once per connection.
enum class Sql {
    Begin,
    BeginWrite,
    Commit,
    Rollback,
    CheckKey,
    FindChild,
    InsertKey,
    QueryValue,
    SetValue,
    DeleteValue,
    FirstChild,
    DeleteKeyValues,
    DeleteKey,
    EnumKey,
    CountKeys,
    CountValues,
    KeyValues,
    Count
};

// Key and value names compare as the store's NOCASE collation does: ASCII letters only.
inline char FoldNameCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Key ids by parent and name, valid while the database is unchanged.
class KeyCache {
  public:
    // The child's id, or -1 when not known.
    sqlite3_int64 Find(sqlite3_int64 parent, std::string_view name) const;
    void Remember(sqlite3_int64 parent, std::string_view name, sqlite3_int64 id);
    bool Exists(sqlite3_int64 id) const { return existing_.count(id) != 0; }
    void MarkExisting(sqlite3_int64 id) { existing_.insert(id); }
    void Clear() {
        children_.clear();
        existing_.clear();
    }

  private:
    static void MakeKey(sqlite3_int64 parent, std::string_view name, std::string& key);
    std::unordered_map<std::string, sqlite3_int64> children_;
    // Where a lookup's key is made: the lookups of a path run under the store's lock, one at a
    // time, and keep its room from one to the next.
    mutable std::string lookup_;
    std::unordered_set<sqlite3_int64> existing_;
};

// A statement in use: reset and its bindings cleared when it goes out of scope.
class Statement {
  public:
    explicit Statement(sqlite3_stmt* st) : st_(st) {}
    ~Statement() {
        if (st_) {
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return st_ != nullptr; }
    void bind(int at, sqlite3_int64 v) { sqlite3_bind_int64(st_, at, v); }
    void bind(int at, std::string_view text) {
        // A view without storage would bind SQL NULL, not the empty name.
        sqlite3_bind_text(st_, at, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }
    void bindBlob(int at, const unsigned char* data, std::uint32_t size) {
        static const unsigned char kNothing = 0;
        sqlite3_bind_blob64(st_, at, size ? data : &kNothing, size, SQLITE_STATIC);
    }
    int step() { return sqlite3_step(st_); }
    sqlite3_stmt* get() const { return st_; }

  private:
    sqlite3_stmt* st_;
};

// One registry call's hold on the store: the process's registry lock and a transaction (its
// own, or the thread's open group). db() is valid while it lives.
class RegistrySession {
  public:
    // With create, a missing database (and its directory) is made; without it, a missing
    // database leaves db() null and status() kErrorSuccess: there is nothing to read. A write
    // session takes the write lock at once. Without a transaction (outside a group) each
    // statement is a read transaction of its own, and key ids the cache holds are to be trusted
    // only once DataChanged() has said no with the first statement under way.
    RegistrySession(bool create, bool write, bool transaction = true);
    ~RegistrySession();
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;

    long status() const { return status_; }
    sqlite3* db() const { return db_; }
    bool joined() const { return joined_; }
    KeyCache& keys();

    // Whether the store changed since the key ids were cached, as of the read transaction last
    // begun; when it did, the cache is emptied.
    bool DataChanged();

    // The statement, ready to bind; not ok() when it cannot be prepared (the fault is recorded
    // and the error is in prepareError()).
    Statement Get(Sql which);
    long prepareError() const { return prepareError_; }

    // Records a failed SQLite call (with SQLite's own words) and returns the registry error.
    long Fail(int sqliteResult, long otherwise);

    // Ends the call with its result: a write of its own commits when result is success and is
    // rolled back otherwise. Returns result, or the error of the commit.
    long Finish(long result);

  private:
    bool locked_ = false;
    bool joined_ = false;
    bool write_ = false;
    bool open_ = false; // an own transaction is open
    long status_ = 0;
    long prepareError_ = 0;
    sqlite3* db_ = nullptr;
};

// Ids of the two roots; both rows exist in every database.
inline constexpr sqlite3_int64 kCurrentUserId = 1;
inline constexpr sqlite3_int64 kClassesRootId = 2;

} // namespace kestro::platform::posix

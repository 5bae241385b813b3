// The registry's SQL: the schema of its database and the statements its calls run, each
// prepared once per connection and held by the copy of this code that prepared it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>

namespace kestro::platform::posix {

struct Local;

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

// The tables and the two roots of a store, and the user_version they set.
extern const char* const kSchema;
inline constexpr int kSchemaVersion = 1;

// Ids of the two roots; both rows exist in every database.
inline constexpr sqlite3_int64 kCurrentUserId = 1;
inline constexpr sqlite3_int64 kClassesRootId = 2;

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

    bool Ok() const { return st_ != nullptr; }
    void Bind(int at, sqlite3_int64 v) { sqlite3_bind_int64(st_, at, v); }
    void Bind(int at, std::string_view text) {
        // A view without storage would bind SQL NULL, not the empty name.
        sqlite3_bind_text(st_, at, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
    }
    void BindBlob(int at, const unsigned char* data, std::uint32_t size) {
        static const unsigned char kNothing = 0;
        sqlite3_bind_blob64(st_, at, size ? data : &kNothing, size, SQLITE_STATIC);
    }
    int Step() { return sqlite3_step(st_); }
    sqlite3_stmt* Get() const { return st_; }

  private:
    sqlite3_stmt* st_;
};

// This copy's statement on db, prepared the first time it is asked for; null with rc set when
// it cannot be prepared.
sqlite3_stmt* Prepared(Local& local, sqlite3* db, Sql which, int& rc);

// Runs BEGIN, COMMIT or ROLLBACK; the first read also starts the read transaction, so that the
// data version seen afterwards is the one the transaction reads.
int RunControl(Local& local, sqlite3* db, Sql which);

} // namespace kestro::platform::posix

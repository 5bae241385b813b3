#include "kestro/platform/registry.h"

#include "registry_connection.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// The registry as two trees of rows in the per-user database. A handle names its key by row
// id, so a key deleted behind an open handle is noticed on the handle's next use.
struct kestro::platform::RegistryKeyHandle {
    sqlite3_int64 id;
    bool root;
};

namespace kestro::platform {
namespace {

using posix::RegistryErrorOf;
using posix::RegistrySession;

constexpr std::size_t kMaxKeyNameBytes = 255;
constexpr std::size_t kMaxValueNameBytes = 16383;

RegistryKeyHandle g_currentUser{posix::kCurrentUserId, true};
RegistryKeyHandle g_classesRoot{posix::kClassesRootId, true};

// One prepared statement, finalized on every path out.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int prepareResult() const { return rc_; }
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
    sqlite3_stmt* st_ = nullptr;
    int rc_;
};

// A read or write transaction, rolled back unless committed.
class Transaction {
  public:
    Transaction(sqlite3* db, bool write) : db_(db) {
        rc_ = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        open_ = rc_ == SQLITE_OK;
    }
    ~Transaction() {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int beginResult() const { return rc_; }
    int commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        open_ = rc != SQLITE_OK;
        return rc;
    }

  private:
    sqlite3* db_;
    int rc_;
    bool open_;
};

bool ValidHandle(RegistryKey key) {
    return key != nullptr;
}

std::string_view ValueName(const char* name) {
    return name ? std::string_view(name) : std::string_view();
}

// Splits a backslash path; a trailing backslash is allowed, an empty level is not.
long SplitPath(const char* subkey, std::vector<std::string_view>& levels) {
    levels.clear();
    if (!subkey)
        return kErrorSuccess;
    std::string_view rest(subkey);
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\\');
        const std::string_view level = rest.substr(0, cut);
        if (level.empty() || level.size() > kMaxKeyNameBytes)
            return kErrorInvalidParameter;
        levels.push_back(level);
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    return kErrorSuccess;
}

// kErrorSuccess when the key row exists, kErrorKeyDeleted when it is gone.
long CheckKey(sqlite3* db, sqlite3_int64 id) {
    Statement st(db, "SELECT 1 FROM keys WHERE id = ?1");
    if (!st.ok())
        return RegistryErrorOf(st.prepareResult(), kErrorBadDatabase);
    st.bind(1, id);
    const int rc = st.step();
    if (rc == SQLITE_ROW)
        return kErrorSuccess;
    if (rc == SQLITE_DONE)
        return kErrorKeyDeleted;
    return RegistryErrorOf(rc, kErrorBadDatabase);
}

long FindChild(sqlite3* db, sqlite3_int64 parent, std::string_view name, sqlite3_int64* child) {
    Statement st(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    if (!st.ok())
        return RegistryErrorOf(st.prepareResult(), kErrorBadDatabase);
    st.bind(1, parent);
    st.bind(2, name);
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        *child = sqlite3_column_int64(st.get(), 0);
        return kErrorSuccess;
    }
    if (rc == SQLITE_DONE)
        return kErrorFileNotFound;
    return RegistryErrorOf(rc, kErrorBadDatabase);
}

long ResolvePath(sqlite3* db, sqlite3_int64 from, const std::vector<std::string_view>& levels,
                 sqlite3_int64* found) {
    sqlite3_int64 at = from;
    for (std::string_view level : levels) {
        const long error = FindChild(db, at, level, &at);
        if (error != kErrorSuccess)
            return error;
    }
    *found = at;
    return kErrorSuccess;
}

// The checks that opening and creating a key share; on success levels holds the subkey's path.
long StartKeyCall(RegistryKey parent, const char* subkey, RegistryKey* out,
                  std::vector<std::string_view>& levels) {
    if (!out)
        return kErrorInvalidParameter;
    *out = nullptr;
    if (!ValidHandle(parent))
        return kErrorInvalidHandle;
    return SplitPath(subkey, levels);
}

long HandOut(RegistryKey parent, sqlite3_int64 id, RegistryKey* out) {
    if (parent->root && parent->id == id) {
        *out = parent;
        return kErrorSuccess;
    }
    *out = new (std::nothrow) RegistryKeyHandle{id, false};
    return *out ? kErrorSuccess : kErrorOutOfMemory;
}

// Runs an action that only reads, against a database that may not exist yet. With no
// database, every key but a root is gone and the roots are empty.
template <typename Read> long WithReadableKey(RegistryKey key, long whenNoDatabase, Read read) {
    RegistrySession session(false);
    if (session.status() != kErrorSuccess)
        return session.status();
    if (!session.db())
        return key->root ? whenNoDatabase : kErrorKeyDeleted;
    Transaction txn(session.db(), false);
    if (txn.beginResult() != SQLITE_OK)
        return RegistryErrorOf(txn.beginResult(), kErrorBadDatabase);
    const long error = CheckKey(session.db(), key->id);
    if (error != kErrorSuccess)
        return error;
    return read(session.db());
}

// Runs a change in one write transaction, creating the database when needed.
template <typename Write> long WithWritableKey(RegistryKey key, Write write) {
    RegistrySession session(true);
    if (session.status() != kErrorSuccess)
        return session.status();
    Transaction txn(session.db(), true);
    if (txn.beginResult() != SQLITE_OK)
        return RegistryErrorOf(txn.beginResult(), kErrorCantWrite);
    long error = CheckKey(session.db(), key->id);
    if (error == kErrorSuccess)
        error = write(session.db());
    if (error != kErrorSuccess)
        return error;
    const int rc = txn.commit();
    return rc == SQLITE_OK ? kErrorSuccess : RegistryErrorOf(rc, kErrorCantWrite);
}

// A change that removes something: a database that does not exist yet holds nothing to remove,
// so it is not created for it.
template <typename Write>
long WithExistingWritableKey(RegistryKey key, long rootWhenNoDatabase, Write write) {
    {
        RegistrySession probe(false);
        if (probe.status() != kErrorSuccess)
            return probe.status();
        if (!probe.db())
            return key->root ? rootWhenNoDatabase : kErrorKeyDeleted;
    }
    return WithWritableKey(key, write);
}

} // namespace

RegistryKey RegistryRootKey(RegistryRoot root) {
    return root == RegistryRoot::ClassesRoot ? &g_classesRoot : &g_currentUser;
}

long RegistryOpen(RegistryKey parent, const char* subkey, RegistryKey* out) {
    std::vector<std::string_view> levels;
    long error = StartKeyCall(parent, subkey, out, levels);
    if (error != kErrorSuccess)
        return error;
    sqlite3_int64 id = parent->id;
    error = WithReadableKey(parent, levels.empty() ? kErrorSuccess : kErrorFileNotFound,
                            [&](sqlite3* db) { return ResolvePath(db, parent->id, levels, &id); });
    if (error != kErrorSuccess)
        return error;
    return HandOut(parent, id, out);
}

long RegistryCreate(RegistryKey parent, const char* subkey, RegistryKey* out) {
    std::vector<std::string_view> levels;
    long error = StartKeyCall(parent, subkey, out, levels);
    if (error != kErrorSuccess)
        return error;
    sqlite3_int64 id = parent->id;
    error = WithWritableKey(parent, [&](sqlite3* db) {
        for (std::string_view level : levels) {
            long found = FindChild(db, id, level, &id);
            if (found == kErrorSuccess)
                continue;
            if (found != kErrorFileNotFound)
                return found;
            Statement st(db, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
            if (!st.ok())
                return RegistryErrorOf(st.prepareResult(), kErrorCantWrite);
            st.bind(1, id);
            st.bind(2, level);
            const int rc = st.step();
            if (rc != SQLITE_DONE)
                return RegistryErrorOf(rc, kErrorCantWrite);
            id = sqlite3_last_insert_rowid(db);
        }
        return kErrorSuccess;
    });
    if (error != kErrorSuccess)
        return error;
    return HandOut(parent, id, out);
}

void RegistryClose(RegistryKey key) {
    if (key && !key->root)
        delete key;
}

long RegistryQueryValue(RegistryKey key, const char* name, std::uint32_t* type, unsigned char* data,
                        std::uint32_t* size) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    if (data && !size)
        return kErrorInvalidParameter;
    return WithReadableKey(key, kErrorFileNotFound, [&](sqlite3* db) -> long {
        Statement st(db, "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2");
        if (!st.ok())
            return RegistryErrorOf(st.prepareResult(), kErrorBadDatabase);
        st.bind(1, key->id);
        st.bind(2, ValueName(name));
        const int rc = st.step();
        if (rc == SQLITE_DONE)
            return kErrorFileNotFound;
        if (rc != SQLITE_ROW)
            return RegistryErrorOf(rc, kErrorBadDatabase);
        const auto stored = static_cast<std::uint32_t>(sqlite3_column_int64(st.get(), 0));
        const void* bytes = sqlite3_column_blob(st.get(), 1);
        const int length = sqlite3_column_bytes(st.get(), 1);
        if (length < 0)
            return kErrorBadDatabase;
        const auto actual = static_cast<std::uint32_t>(length);
        if (type)
            *type = stored;
        if (!data) {
            if (size)
                *size = actual;
            return kErrorSuccess;
        }
        const std::uint32_t capacity = *size;
        *size = actual;
        if (actual > capacity)
            return kErrorMoreData;
        if (actual)
            std::memcpy(data, bytes, actual);
        return kErrorSuccess;
    });
}

long RegistrySetValue(RegistryKey key, const char* name, std::uint32_t type,
                      const unsigned char* data, std::uint32_t size) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    if ((!data && size) || ValueName(name).size() > kMaxValueNameBytes)
        return kErrorInvalidParameter;
    return WithWritableKey(key, [&](sqlite3* db) -> long {
        Statement st(db, "INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                         "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, "
                         "data = excluded.data");
        if (!st.ok())
            return RegistryErrorOf(st.prepareResult(), kErrorCantWrite);
        st.bind(1, key->id);
        st.bind(2, ValueName(name));
        st.bind(3, static_cast<sqlite3_int64>(type));
        st.bindBlob(4, data, size);
        const int rc = st.step();
        return rc == SQLITE_DONE ? kErrorSuccess : RegistryErrorOf(rc, kErrorCantWrite);
    });
}

long RegistryDeleteValue(RegistryKey key, const char* name) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    return WithExistingWritableKey(key, kErrorFileNotFound, [&](sqlite3* db) -> long {
        Statement st(db, "DELETE FROM key_values WHERE key = ?1 AND name = ?2");
        if (!st.ok())
            return RegistryErrorOf(st.prepareResult(), kErrorCantWrite);
        st.bind(1, key->id);
        st.bind(2, ValueName(name));
        const int rc = st.step();
        if (rc != SQLITE_DONE)
            return RegistryErrorOf(rc, kErrorCantWrite);
        return sqlite3_changes(db) > 0 ? kErrorSuccess : kErrorFileNotFound;
    });
}

long RegistryDeleteKey(RegistryKey parent, const char* subkey) {
    if (!ValidHandle(parent))
        return kErrorInvalidHandle;
    std::vector<std::string_view> levels;
    const long error = SplitPath(subkey, levels);
    if (error != kErrorSuccess)
        return error;
    // Deleting a root itself is refused even before there is a database.
    const long rootWhenNoDatabase = levels.empty() ? kErrorAccessDenied : kErrorFileNotFound;
    return WithExistingWritableKey(parent, rootWhenNoDatabase, [&](sqlite3* db) -> long {
        sqlite3_int64 id = 0;
        long found = ResolvePath(db, parent->id, levels, &id);
        if (found != kErrorSuccess)
            return found;
        if (id == posix::kCurrentUserId || id == posix::kClassesRootId)
            return kErrorAccessDenied;
        {
            Statement children(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
            if (!children.ok())
                return RegistryErrorOf(children.prepareResult(), kErrorCantWrite);
            children.bind(1, id);
            const int rc = children.step();
            if (rc == SQLITE_ROW)
                return kErrorAccessDenied;
            if (rc != SQLITE_DONE)
                return RegistryErrorOf(rc, kErrorCantWrite);
        }
        for (const char* sql :
             {"DELETE FROM key_values WHERE key = ?1", "DELETE FROM keys WHERE id = ?1"}) {
            Statement st(db, sql);
            if (!st.ok())
                return RegistryErrorOf(st.prepareResult(), kErrorCantWrite);
            st.bind(1, id);
            const int rc = st.step();
            if (rc != SQLITE_DONE)
                return RegistryErrorOf(rc, kErrorCantWrite);
        }
        return kErrorSuccess;
    });
}

long RegistryEnumKey(RegistryKey key, std::uint32_t index, char* name, std::uint32_t capacity) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    if (!name)
        return kErrorInvalidParameter;
    return WithReadableKey(key, kErrorNoMoreItems, [&](sqlite3* db) -> long {
        Statement st(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2");
        if (!st.ok())
            return RegistryErrorOf(st.prepareResult(), kErrorBadDatabase);
        st.bind(1, key->id);
        st.bind(2, static_cast<sqlite3_int64>(index));
        const int rc = st.step();
        if (rc == SQLITE_DONE)
            return kErrorNoMoreItems;
        if (rc != SQLITE_ROW)
            return RegistryErrorOf(rc, kErrorBadDatabase);
        const auto* text = sqlite3_column_text(st.get(), 0);
        const auto length = static_cast<std::uint32_t>(sqlite3_column_bytes(st.get(), 0));
        if (length >= capacity)
            return kErrorMoreData;
        std::memcpy(name, text, length);
        name[length] = '\0';
        return kErrorSuccess;
    });
}

long RegistryQueryInfo(RegistryKey key, std::uint32_t* subkeys, std::uint32_t* values) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    if (subkeys)
        *subkeys = 0;
    if (values)
        *values = 0;
    return WithReadableKey(key, kErrorSuccess, [&](sqlite3* db) -> long {
        const struct {
            const char* sql;
            std::uint32_t* out;
        } counts[] = {{"SELECT count(*) FROM keys WHERE parent = ?1", subkeys},
                      {"SELECT count(*) FROM key_values WHERE key = ?1", values}};
        for (const auto& count : counts) {
            if (!count.out)
                continue;
            Statement st(db, count.sql);
            if (!st.ok())
                return RegistryErrorOf(st.prepareResult(), kErrorBadDatabase);
            st.bind(1, key->id);
            const int rc = st.step();
            if (rc != SQLITE_ROW)
                return RegistryErrorOf(rc, kErrorBadDatabase);
            *count.out = static_cast<std::uint32_t>(sqlite3_column_int64(st.get(), 0));
        }
        return kErrorSuccess;
    });
}

} // namespace kestro::platform

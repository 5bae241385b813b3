/*
 * Serves registry calls from a SQLite database in which each key and value is a row. A call first
 * checks its arguments, then hands a lambda to WithReadableKey, WithWritableKey or
 * WithExistingWritableKey, which opens a session, confirms that the handle's key still exists,
 * runs the lambda and passes its error code to session.Finish. Paths are walked one level at a
 * time from the handle's row id, and the session's key cache is asked before a statement is run.
 * RegistryQueryValues adds a shortcut that can answer from cached ids alone.
 */
#include "kestro/platform/registry.h"

#include "registry_session.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// The registry as two trees of rows in the per-user database. A handle names its key by row
// id, so a key deleted behind an open handle is noticed on the handle's next use.
struct kestro::platform::RegistryKeyHandle {
    // The row id is all a handle holds of its key, so two handles opened on one key are separate
    // objects with equal ids.
    sqlite3_int64 id;
    // Set just for the two static handles below. It keeps RegistryClose from deleting them and
    // makes a missing database mean an empty key instead of a deleted one.
    bool root;
};

namespace kestro::platform {
namespace {

using posix::RegistrySession;
using posix::Sql;
using posix::Statement;

// Applies to each level of a path, not to the path as a whole, and counts bytes, so a name in a
// multi-byte encoding reaches it with fewer characters.
constexpr std::size_t kMaxKeyNameBytes = 255;
constexpr std::size_t kMaxValueNameBytes = 16383;

// Both root handles are shared by all callers and are never allocated or freed. HandOut may return
// their addresses again as the result of an open.
RegistryKeyHandle g_currentUser{posix::kCurrentUserId, true};
RegistryKeyHandle g_classesRoot{posix::kClassesRootId, true};

bool ValidHandle(RegistryKey key) {
    return key != nullptr;
}

// A null name and an empty one both mean the key's unnamed value, so every function that takes a
// value name goes through here before binding or comparing it.
std::string_view ValueName(const char* name) {
    return name ? std::string_view(name) : std::string_view();
}

// Splits a backslash path; a trailing backslash is allowed, an empty level is not.
long SplitPath(const char* subkey, std::vector<std::string_view>& levels) {
    // The levels are views into subkey, which must outlive them. "A\B" and "A\B\" both give A and
    // B, while "A\\B" and a leading backslash give an empty level and are refused. Null or ""
    // gives no levels, which names the parent key itself.
    levels.clear();
    if (!subkey)
        return kErrorSuccess;
    std::string_view rest(subkey);
    // One more than the number of backslashes is the most levels there can be; "A\B\" reserves
    // three and uses two.
    levels.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\\')) + 1);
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
long CheckKey(RegistrySession& session, sqlite3_int64 id) {
    // The two roots count as existing without a query. Another id costs a query only until the
    // cache has it marked as existing.
    if (id == posix::kCurrentUserId || id == posix::kClassesRootId || session.Keys().Exists(id))
        return kErrorSuccess;
    Statement st = session.Get(Sql::CheckKey);
    if (!st.Ok())
        return session.PrepareError();
    st.Bind(1, id);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) {
        session.Keys().MarkExisting(id);
        return kErrorSuccess;
    }
    // The statement ran and found no row, so the handle has outlived its key. Other codes are
    // database failures and go through session.Fail.
    if (rc == SQLITE_DONE)
        return kErrorKeyDeleted;
    return session.Fail(rc, kErrorBadDatabase);
}

long FindChild(RegistrySession& session, sqlite3_int64 parent, std::string_view name,
               sqlite3_int64* child) {
    // A negative id from the cache means not known, which is not the same as absent, so the
    // statement below decides. Only a hit is remembered; a missing child is queried again each
    // time.
    const sqlite3_int64 known = session.Keys().Find(parent, name);
    if (known >= 0) {
        *child = known;
        return kErrorSuccess;
    }
    Statement st = session.Get(Sql::FindChild);
    if (!st.Ok())
        return session.PrepareError();
    st.Bind(1, parent);
    st.Bind(2, name);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) {
        *child = sqlite3_column_int64(st.Get(), 0);
        session.Keys().Remember(parent, name, *child);
        return kErrorSuccess;
    }
    // The output is left untouched here, and RegistryCreate relies on that code to tell a level it
    // must insert from a real failure.
    if (rc == SQLITE_DONE)
        return kErrorFileNotFound;
    return session.Fail(rc, kErrorBadDatabase);
}

long ResolvePath(RegistrySession& session, sqlite3_int64 from,
                 const std::vector<std::string_view>& levels, sqlite3_int64* found) {
    sqlite3_int64 at = from;
    // The parent id is passed by value, so the same variable can receive the child's id and serve
    // as the parent of the next level. With no levels the result is the starting key. The caller's
    // output is written only after the last level was found.
    for (std::string_view level : levels) {
        const long error = FindChild(session, at, level, &at);
        if (error != kErrorSuccess)
            return error;
    }
    *found = at;
    return kErrorSuccess;
}

// The checks that opening and creating a key share; on success levels holds the subkey's path.
long StartKeyCall(RegistryKey parent, const char* subkey, RegistryKey* out,
                  std::vector<std::string_view>& levels) {
    // The output is cleared before the other checks, so a caller that passed a valid pointer sees
    // null after any failure, not an old handle.
    if (!out)
        return kErrorInvalidParameter;
    *out = nullptr;
    if (!ValidHandle(parent))
        return kErrorInvalidHandle;
    return SplitPath(subkey, levels);
}

long HandOut(RegistryKey parent, sqlite3_int64 id, RegistryKey* out) {
    // An empty path on a root gives the shared root handle back. In other cases a new handle is
    // allocated that the caller must release with RegistryClose, even when it names the same key
    // as its parent.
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
    RegistrySession session(false, false);
    if (session.Status() != kErrorSuccess)
        return session.Status();
    // The key's own row cannot be checked without a database, so the answer depends on the handle
    // alone: a root gives the caller's chosen result, another handle reports its key as deleted.
    if (!session.Db())
        return key->root ? whenNoDatabase : kErrorKeyDeleted;
    // The key is checked in the same session that then reads, and the action is skipped when the
    // check fails. Either way the resulting code goes to Finish.
    long error = CheckKey(session, key->id);
    if (error == kErrorSuccess)
        error = read(session);
    return session.Finish(error);
}

// Runs a change in one write transaction (or in the thread's write group), creating the
// database when needed.
template <typename Write> long WithWritableKey(RegistryKey key, Write write) {
    RegistrySession session(true, true);
    if (session.Status() != kErrorSuccess)
        return session.Status();
    // Even when a probe or an earlier call saw the key, it is checked again here, inside the
    // session that makes the change.
    long error = CheckKey(session, key->id);
    if (error == kErrorSuccess)
        error = write(session);
    return session.Finish(error);
}

// A change that removes something: a database that does not exist yet holds nothing to remove,
// so it is not created for it.
template <typename Write>
long WithExistingWritableKey(RegistryKey key, long rootWhenNoDatabase, Write write) {
    {
        // The block ends the probe session before WithWritableKey opens its own.
        RegistrySession probe(false, false);
        if (probe.Status() != kErrorSuccess)
            return probe.Status();
        if (!probe.Db())
            return key->root ? rootWhenNoDatabase : kErrorKeyDeleted;
    }
    return WithWritableKey(key, write);
}

// Folding works byte by byte and never changes a length, so names of different sizes can be told
// apart at once.
bool SameValueName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (posix::FoldNameCase(a[i]) != posix::FoldNameCase(b[i]))
            return false;
    return true;
}

// Gives a query the value in the current row of a KeyValues statement, as RegistryQueryValue
// would.
void Answer(RegistryValueQuery& q, sqlite3_stmt* st) {
    q.type = static_cast<std::uint32_t>(sqlite3_column_int64(st, 1));
    const void* bytes = sqlite3_column_blob(st, 2);
    const auto actual = static_cast<std::uint32_t>(sqlite3_column_bytes(st, 2));
    // The capacity is read before size is overwritten with the stored length. With room for 4
    // bytes and a value of 10, size becomes 10, the result is kErrorMoreData and the buffer stays
    // as it was, so the caller can retry with 10. Without a buffer only type and size are given.
    const std::uint32_t capacity = q.size;
    q.size = actual;
    if (!q.data) {
        q.result = kErrorSuccess;
    } else if (actual > capacity) {
        q.result = kErrorMoreData;
    } else {
        // SQLite returns a null pointer for an empty blob, and memcpy must not be given one even
        // for zero bytes.
        if (actual)
            std::memcpy(q.data, bytes, actual);
        q.result = kErrorSuccess;
    }
}

// The values of key id, matched to the queries. With trustOnlyUnchanged, the id came from the
// cache outside a transaction: when the store changed, *stale is set and nothing is answered.
long ReadValues(RegistrySession& session, sqlite3_int64 id, RegistryValueQuery* queries,
                std::uint32_t count, bool trustOnlyUnchanged, bool* stale) {
    Statement st = session.Get(Sql::KeyValues);
    if (!st.Ok())
        return session.PrepareError();
    st.Bind(1, id);
    int rc = st.Step();
    // This comes after the first step because that step starts the statement's read transaction.
    // Checked earlier, the store could still change between the check and the read, and a cached
    // id could then name another key. Without trustOnlyUnchanged, stale is not touched and may be
    // null.
    if (trustOnlyUnchanged && (rc == SQLITE_ROW || rc == SQLITE_DONE) && session.DataChanged()) {
        *stale = true;
        return kErrorSuccess;
    }
    for (; rc == SQLITE_ROW; rc = st.Step()) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
        const std::string_view name(text ? text : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(st.Get(), 0)));
        // No break after a match: two queries for the same name are both answered. Names without a
        // row keep the kErrorFileNotFound that ClearAnswers gave them.
        for (std::uint32_t i = 0; i < count; ++i)
            if (SameValueName(ValueName(queries[i].name), name))
                Answer(queries[i], st.Get());
    }
    return rc == SQLITE_DONE ? kErrorSuccess : session.Fail(rc, kErrorBadDatabase);
}

// The id at the end of levels below from when every step of the way is cached.
bool CachedPath(RegistrySession& session, RegistryKey from,
                const std::vector<std::string_view>& levels, sqlite3_int64* found) {
    // A root needs no entry in the cache. For another handle, an id not marked as existing sends
    // the caller to the full path, where CheckKey can report a deleted key.
    if (!from->root && !session.Keys().Exists(from->id))
        return false;
    sqlite3_int64 at = from->id;
    for (std::string_view level : levels) {
        at = session.Keys().Find(at, level);
        // One unknown level is enough to give up; no statement is run here, and found is not
        // written.
        if (at < 0)
            return false;
    }
    *found = at;
    return true;
}

// Resets type and result only; size still holds the caller's capacity when this runs before the
// read.
void ClearAnswers(RegistryValueQuery* queries, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        queries[i].type = kRegNone;
        queries[i].result = kErrorFileNotFound;
    }
}

} // namespace

RegistryKey RegistryRootKey(RegistryRoot root) {
    // Every value other than ClassesRoot gives the current user's root.
    return root == RegistryRoot::ClassesRoot ? &g_classesRoot : &g_currentUser;
}

long RegistryOpen(RegistryKey parent, const char* subkey, RegistryKey* out) {
    std::vector<std::string_view> levels;
    long error = StartKeyCall(parent, subkey, out, levels);
    if (error != kErrorSuccess)
        return error;
    sqlite3_int64 id = parent->id;
    // On a root without a database an empty path still succeeds, with id left at the parent's,
    // while a named subkey is reported as not found.
    error = WithReadableKey(
        parent, levels.empty() ? kErrorSuccess : kErrorFileNotFound,
        [&](RegistrySession& session) { return ResolvePath(session, parent->id, levels, &id); });
    if (error != kErrorSuccess)
        return error;
    // The handle is made after the session has finished with success, so a failed finish leaves
    // nothing to free.
    return HandOut(parent, id, out);
}

long RegistryCreate(RegistryKey parent, const char* subkey, RegistryKey* out) {
    std::vector<std::string_view> levels;
    long error = StartKeyCall(parent, subkey, out, levels);
    if (error != kErrorSuccess)
        return error;
    sqlite3_int64 id = parent->id;
    error = WithWritableKey(parent, [&](RegistrySession& session) {
        for (std::string_view level : levels) {
            // Kept apart because id is overwritten by the insert, while the cache entry below
            // still needs the parent's id. For "A\B" with only A present, the first round moves id
            // to A, and the second inserts B under it.
            const sqlite3_int64 under = id;
            long found = FindChild(session, under, level, &id);
            if (found == kErrorSuccess)
                continue;
            if (found != kErrorFileNotFound)
                return found;
            Statement st = session.Get(Sql::InsertKey);
            if (!st.Ok())
                return session.PrepareError();
            st.Bind(1, under);
            st.Bind(2, level);
            const int rc = st.Step();
            if (rc != SQLITE_DONE)
                return session.Fail(rc, kErrorCantWrite);
            // The new row becomes the parent of the next level, so it has to be read before
            // another insert runs on this connection.
            id = sqlite3_last_insert_rowid(session.Db());
            session.Keys().Remember(under, level, id);
        }
        return kErrorSuccess;
    });
    if (error != kErrorSuccess)
        return error;
    // Running out of memory here is reported after the keys were created; a repeated call finds
    // them and only needs the handle.
    return HandOut(parent, id, out);
}

void RegistryClose(RegistryKey key) {
    // Null and the roots are ignored. Other handles are freed, so they must not be used or closed
    // again.
    if (key && !key->root)
        delete key;
}

long RegistryQueryValue(RegistryKey key, const char* name, std::uint32_t* type, unsigned char* data,
                        std::uint32_t* size) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    // A buffer without a size has no known capacity. A size without a buffer asks for the length,
    // and with neither the call tells whether the value exists and what type it has.
    if (data && !size)
        return kErrorInvalidParameter;
    return WithReadableKey(key, kErrorFileNotFound, [&](RegistrySession& session) -> long {
        Statement st = session.Get(Sql::QueryValue);
        if (!st.Ok())
            return session.PrepareError();
        st.Bind(1, key->id);
        st.Bind(2, ValueName(name));
        const int rc = st.Step();
        if (rc == SQLITE_DONE)
            return kErrorFileNotFound;
        if (rc != SQLITE_ROW)
            return session.Fail(rc, kErrorBadDatabase);
        const auto stored = static_cast<std::uint32_t>(sqlite3_column_int64(st.Get(), 0));
        const void* bytes = sqlite3_column_blob(st.Get(), 1);
        const int length = sqlite3_column_bytes(st.Get(), 1);
        if (length < 0)
            return kErrorBadDatabase;
        const auto actual = static_cast<std::uint32_t>(length);
        // Written before the capacity check, so a caller whose buffer is too small learns the type
        // as well as the needed size.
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

long RegistryQueryValues(RegistryKey parent, const char* subkey, RegistryValueQuery* queries,
                         std::uint32_t count) {
    if (!ValidHandle(parent))
        return kErrorInvalidHandle;
    if (!queries && count)
        return kErrorInvalidParameter;
    // Done before the path is even split, so that every early return leaves the queries marked as
    // not found instead of with old results.
    ClearAnswers(queries, count);
    std::vector<std::string_view> levels;
    long error = SplitPath(subkey, levels);
    if (error != kErrorSuccess)
        return error;
    // An empty path on a root names a key that exists but holds nothing: the call succeeds and
    // each query keeps its own kErrorFileNotFound.
    const long whenNoDatabase = levels.empty() ? kErrorSuccess : kErrorFileNotFound;
    {
        // The quick way: the key's id from the cache and its values in one statement, which is a
        // read transaction of its own; trusted when the store did not change under the cache.
        RegistrySession session(false, false, false);
        if (session.Status() != kErrorSuccess)
            return session.Status();
        if (!session.Db())
            return parent->root ? whenNoDatabase : kErrorKeyDeleted;
        sqlite3_int64 id = 0;
        // A session that joined the thread's open group goes the long way, since its statement
        // would not be a transaction of its own.
        if (!session.Joined() && CachedPath(session, parent, levels, &id)) {
            bool stale = false;
            error = ReadValues(session, id, queries, count, true, &stale);
            // When stale, nothing was answered, so the cleared queries go unchanged into the full
            // walk below, after this session has ended. An error may come after some rows were
            // matched, so the results are cleared again before it is returned.
            if (!stale) {
                if (error != kErrorSuccess)
                    ClearAnswers(queries, count);
                return error;
            }
        }
    }
    // Within one transaction (the thread's open group, or one of its own): the path walked, the
    // key's ids cached for the next time, and the values read.
    error = WithReadableKey(parent, whenNoDatabase, [&](RegistrySession& session) {
        sqlite3_int64 id = parent->id;
        // The id found here stays valid for the read that follows because both run in one session,
        // so ReadValues needs no check for staleness.
        const long found = ResolvePath(session, parent->id, levels, &id);
        return found == kErrorSuccess ? ReadValues(session, id, queries, count, false, nullptr)
                                      : found;
    });
    if (error != kErrorSuccess)
        ClearAnswers(queries, count);
    return error;
}

long RegistrySetValue(RegistryKey key, const char* name, std::uint32_t type,
                      const unsigned char* data, std::uint32_t size) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    // Null data is accepted with a size of zero and stores an empty value.
    if ((!data && size) || ValueName(name).size() > kMaxValueNameBytes)
        return kErrorInvalidParameter;
    return WithWritableKey(key, [&](RegistrySession& session) -> long {
        Statement st = session.Get(Sql::SetValue);
        if (!st.Ok())
            return session.PrepareError();
        st.Bind(1, key->id);
        st.Bind(2, ValueName(name));
        st.Bind(3, static_cast<sqlite3_int64>(type));
        st.BindBlob(4, data, size);
        const int rc = st.Step();
        return rc == SQLITE_DONE ? kErrorSuccess : session.Fail(rc, kErrorCantWrite);
    });
}

long RegistryDeleteValue(RegistryKey key, const char* name) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    return WithExistingWritableKey(key, kErrorFileNotFound, [&](RegistrySession& session) -> long {
        Statement st = session.Get(Sql::DeleteValue);
        if (!st.Ok())
            return session.PrepareError();
        st.Bind(1, key->id);
        st.Bind(2, ValueName(name));
        const int rc = st.Step();
        if (rc != SQLITE_DONE)
            return session.Fail(rc, kErrorCantWrite);
        // A delete that matches no row also ends with SQLITE_DONE, so only the number of changed
        // rows tells whether the value was there.
        return sqlite3_changes(session.Db()) > 0 ? kErrorSuccess : kErrorFileNotFound;
    });
}

// Deletes one key and its values, never a tree: a key with children is refused. An empty path on a
// handle that is not a root deletes the handle's own key, and its next use gives kErrorKeyDeleted.
long RegistryDeleteKey(RegistryKey parent, const char* subkey) {
    if (!ValidHandle(parent))
        return kErrorInvalidHandle;
    std::vector<std::string_view> levels;
    const long error = SplitPath(subkey, levels);
    if (error != kErrorSuccess)
        return error;
    // Deleting a root itself is refused even before there is a database.
    const long rootWhenNoDatabase = levels.empty() ? kErrorAccessDenied : kErrorFileNotFound;
    return WithExistingWritableKey(
        parent, rootWhenNoDatabase, [&](RegistrySession& session) -> long {
            sqlite3_int64 id = 0;
            long found = ResolvePath(session, parent->id, levels, &id);
            if (found != kErrorSuccess)
                return found;
            // Reached with an empty path on a root. The roots must keep their rows, since CheckKey
            // takes them to exist without looking.
            if (id == posix::kCurrentUserId || id == posix::kClassesRootId)
                return kErrorAccessDenied;
            {
                // The block ends this statement before the deletes start. One child row is enough
                // to refuse, so there is no loop.
                Statement children = session.Get(Sql::FirstChild);
                if (!children.Ok())
                    return session.PrepareError();
                children.Bind(1, id);
                const int rc = children.Step();
                if (rc == SQLITE_ROW)
                    return kErrorAccessDenied;
                if (rc != SQLITE_DONE)
                    return session.Fail(rc, kErrorCantWrite);
            }
            // Ids of deleted keys may be handed out again: none may stay known.
            session.Keys().Clear();
            // The values go first, then the key row itself, both in the same write session, so no
            // values are left under an id that could be reused.
            for (Sql sql : {Sql::DeleteKeyValues, Sql::DeleteKey}) {
                Statement st = session.Get(sql);
                if (!st.Ok())
                    return session.PrepareError();
                st.Bind(1, id);
                const int rc = st.Step();
                if (rc != SQLITE_DONE)
                    return session.Fail(rc, kErrorCantWrite);
            }
            return kErrorSuccess;
        });
}

long RegistryEnumKey(RegistryKey key, std::uint32_t index, char* name, std::uint32_t capacity) {
    if (!ValidHandle(key))
        return kErrorInvalidHandle;
    if (!name)
        return kErrorInvalidParameter;
    return WithReadableKey(key, kErrorNoMoreItems, [&](RegistrySession& session) -> long {
        Statement st = session.Get(Sql::EnumKey);
        if (!st.Ok())
            return session.PrepareError();
        st.Bind(1, key->id);
        st.Bind(2, static_cast<sqlite3_int64>(index));
        const int rc = st.Step();
        if (rc == SQLITE_DONE)
            return kErrorNoMoreItems;
        if (rc != SQLITE_ROW)
            return session.Fail(rc, kErrorBadDatabase);
        const auto* text = sqlite3_column_text(st.Get(), 0);
        // The length is asked for after the text, since fetching the text may convert the column
        // and change its byte count.
        const auto length = static_cast<std::uint32_t>(sqlite3_column_bytes(st.Get(), 0));
        // Equal is too small as well, because of the closing zero: a name of 5 bytes needs a
        // capacity of 6. The buffer is not touched in that case.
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
    // Zeroed before the session opens, so a root without a database reports no subkeys and no
    // values, and a failed call leaves no old counts.
    if (subkeys)
        *subkeys = 0;
    if (values)
        *values = 0;
    return WithReadableKey(key, kErrorSuccess, [&](RegistrySession& session) -> long {
        const struct {
            Sql sql;
            std::uint32_t* out;
        } counts[] = {{Sql::CountKeys, subkeys}, {Sql::CountValues, values}};
        for (const auto& count : counts) {
            // A count the caller did not ask for costs no query.
            if (!count.out)
                continue;
            Statement st = session.Get(count.sql);
            if (!st.Ok())
                return session.PrepareError();
            st.Bind(1, key->id);
            const int rc = st.Step();
            // A count has to come back as a row even when it is zero, so SQLITE_DONE is a failure
            // here, unlike in the lookups.
            if (rc != SQLITE_ROW)
                return session.Fail(rc, kErrorBadDatabase);
            *count.out = static_cast<std::uint32_t>(sqlite3_column_int64(st.Get(), 0));
        }
        return kErrorSuccess;
    });
}

} // namespace kestro::platform

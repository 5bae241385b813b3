/*
 * Gives a registry call its lock, connection and transaction for as long as its RegistrySession
 * lives. The constructor locks the mutex, then joins the thread's open group or attaches and, if
 * asked, begins a transaction; Get hands out statements and Finish commits or rolls back. The
 * destructor rolls back what Finish did not end, then unlocks.
 */
#include "registry_session.h"

#include "kestro/platform/registry.h"
#include "registry_database.h"
#include "registry_fault.h"
#include "registry_shared.h"

namespace kestro::platform::posix {

int StartTransaction(Local& local, sqlite3* db, bool write) {
    int rc = RunControl(local, db, write ? Sql::BeginWrite : Sql::Begin);
    if (rc != SQLITE_OK)
        return rc;
    // A plain BEGIN reads nothing yet; this select fixes the snapshot. Whether it finds the row
    // does not matter.
    sqlite3_stmt* check = Prepared(local, db, Sql::CheckKey, rc);
    if (check) {
        sqlite3_bind_int64(check, 1, kCurrentUserId);
        rc = sqlite3_step(check);
        sqlite3_reset(check);
        rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    // Left open, the transaction would make the next BEGIN on this shared connection fail.
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

void EndTransaction(SharedStore& s, Local& local, sqlite3* db, bool write) {
    // After a successful commit autocommit is on again, so the write is not counted as rolled
    // back.
    if (sqlite3_get_autocommit(db))
        return;
    if (RunControl(local, db, Sql::Rollback) != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (write)
        ++s.rollbacks;
}

RegistrySession::RegistrySession(bool create, bool write, bool transaction) : write_(write) {
    EnsureCloser();
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    locked_ = true;
    Local& local = TheLocal();
    if (s.groupDepth > 0) {
        // The mutex is ours, so the open group is this thread's.
        joined_ = true;
        // A read group cannot take a write. The session keeps a null db_, and the destructor still
        // releases this call's lock.
        if (write && !s.groupWrite) {
            status_ = kErrorInvalidParameter;
            return;
        }
        db_ = s.db;
        // Nothing another connection commits shows inside the group's transaction, so the
        // copy that began it is in step until it ends; another copy joining it may not be.
        if (!local.inOwnGroup || local.db != db_ || local.generation != s.generation)
            Synchronize(s, local, db_);
        return;
    }
    status_ = Attach(s, create, db_);
    if (status_ != kErrorSuccess || !db_)
        return;
    Synchronize(s, local, db_);
    if (!transaction)
        return;
    const int rc = StartTransaction(local, db_, write);
    if (rc != SQLITE_OK) {
        status_ = Fail(rc, write ? kErrorCantWrite : kErrorBadDatabase);
        // Cleared only after Fail, which needs the connection for its error text.
        db_ = nullptr;
        return;
    }
    open_ = true;
    Synchronize(s, local, db_);
}

RegistrySession::~RegistrySession() {
    SharedStore& s = Shared();
    if (open_ && db_)
        EndTransaction(s, TheLocal(), db_, write_);
    if (locked_)
        pthread_mutex_unlock(&s.mutex);
}

KeyCache& RegistrySession::Keys() {
    return TheLocal().keys;
}

bool RegistrySession::DataChanged() {
    SharedStore& s = Shared();
    Local& local = TheLocal();
    unsigned version = 0;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (version == local.dataVersion && local.rollbacks == s.rollbacks)
        return false;
    Synchronize(s, local, db_);
    return true;
}

Statement RegistrySession::Get(Sql which) {
    int rc = SQLITE_OK;
    sqlite3_stmt* st = Prepared(TheLocal(), db_, which, rc);
    prepareError_ = st ? kErrorSuccess : Fail(rc, kErrorBadDatabase);
    return Statement(st);
}

long RegistrySession::Fail(int sqliteResult, long otherwise) {
    SharedStore& s = Shared();
    const long error = RecordSqlite(db_, sqliteResult, otherwise, s.path);
    // Only the first error is kept, and RegistryEndGroup returns it instead of committing.
    if (joined_ && s.groupError == kErrorSuccess)
        s.groupError = error;
    return error;
}

long RegistrySession::Finish(long result) {
    // A session in a group, or one without a transaction, has nothing of its own to end; the
    // group's end decides over its writes.
    if (!open_)
        return result;
    SharedStore& s = Shared();
    Local& local = TheLocal();
    if (write_ && result == kErrorSuccess) {
        const int rc = RunControl(local, db_, Sql::Commit);
        if (rc != SQLITE_OK)
            result = Fail(rc, kErrorCantWrite);
    }
    EndTransaction(s, local, db_, write_);
    open_ = false;
    return result;
}

} // namespace kestro::platform::posix

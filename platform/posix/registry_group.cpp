/*
 * Runs several registry calls of one thread as a single transaction on the shared connection.
 * RegistryBeginGroup returns with the recursive mutex still locked, and RegistryEndGroup must run
 * on the same thread to commit or roll back and release it. A session that joins the group leaves
 * its first SQLite error in groupError, which turns a requested commit into a rollback.
 */
#include "kestro/platform/registry_group.h"

#include "kestro/platform/registry.h"
#include "registry_database.h"
#include "registry_fault.h"
#include "registry_session.h"
#include "registry_shared.h"

namespace kestro::platform {

using posix::Shared;
using posix::SharedStore;

long RegistryBeginGroup(bool write) {
    posix::EnsureCloser();
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    if (s.groupDepth > 0) {
        pthread_mutex_unlock(&s.mutex);
        return kErrorInvalidParameter;
    }
    sqlite3* db = nullptr;
    long status = posix::Attach(s, write, db);
    posix::Local& local = posix::TheLocal();
    if (status == kErrorSuccess && db) {
        // The first call makes the cached statements belong to db before StartTransaction uses
        // them; the second, inside the transaction, drops key ids that went stale before it began.
        posix::Synchronize(s, local, db);
        const int rc = posix::StartTransaction(local, db, write);
        if (rc != SQLITE_OK)
            status =
                posix::RecordSqlite(db, rc, write ? kErrorCantWrite : kErrorBadDatabase, s.path);
        else
            posix::Synchronize(s, local, db);
    }
    if (status != kErrorSuccess) {
        pthread_mutex_unlock(&s.mutex);
        return status;
    }
    // The mutex stays held until the group ends: the group's calls are the only ones.
    s.groupDepth = 1;
    s.groupWrite = write;
    s.groupError = kErrorSuccess;
    local.inOwnGroup = db != nullptr;
    return kErrorSuccess;
}

long RegistryEndGroup(bool commit) {
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    if (s.groupDepth == 0) {
        pthread_mutex_unlock(&s.mutex);
        return kErrorInvalidParameter;
    }
    long result = s.groupError;
    posix::Local& local = posix::TheLocal();
    // Autocommit is off only while a transaction is open, so a group without a store, or one
    // SQLite has already rolled back, skips this.
    if (s.db && !sqlite3_get_autocommit(s.db)) {
        if (commit && s.groupWrite && result == kErrorSuccess) {
            const int rc = posix::RunControl(local, s.db, posix::Sql::Commit);
            if (rc != SQLITE_OK)
                result = posix::RecordSqlite(s.db, rc, kErrorCantWrite, s.path);
        }
        posix::EndTransaction(s, local, s.db, s.groupWrite != 0);
    }
    s.groupDepth = 0;
    s.groupWrite = 0;
    s.groupError = kErrorSuccess;
    local.inOwnGroup = false;
    pthread_mutex_unlock(&s.mutex); // this call's
    pthread_mutex_unlock(&s.mutex); // the group's
    return result;
}

} // namespace kestro::platform

/*
 * Sorts failures from SQLite, errno values and folder checks into one fault kind and one registry
 * error, and keeps the latest in the shared state. RecordSqlite and RecordProblem choose the kind,
 * map it with ErrorOf, store it through Record and return the error for the caller to pass on.
 * Record takes no lock itself, so its caller must hold the store's mutex; LastStoreFault and
 * ClearStoreFault lock it themselves.
 */
#include "registry_fault.h"

#include "kestro/platform/registry.h"
#include "registry_shared.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kestro::platform::posix {
namespace {

StoreFaultKind KindOfSqlite(int rc, int systemErrno) {
    // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517,
    // becomes 5, SQLITE_BUSY.
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return StoreFaultKind::Damaged;
    case SQLITE_FULL:
        return StoreFaultKind::DiskFull;
    case SQLITE_READONLY:
        return systemErrno == EACCES ? StoreFaultKind::PermissionDenied : StoreFaultKind::ReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreFaultKind::Locked;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return StoreFaultKind::PermissionDenied;
    default:
        // Other codes do not name a cause, so the errno decides; an errno of 0 ends as Other.
        return KindOfErrno(systemErrno);
    }
}

} // namespace

// A null st leaves mode and owner at 0, which are also real values, so readers must look at
// hasMode first. Texts too long for their buffers are cut: path at 1023 bytes, detail at 511.
void Record(StoreFaultKind kind, long error, const std::string& path, const std::string& detail,
            const struct stat* st) {
    FaultRecord& f = Shared().fault;
    f.kind = static_cast<int>(kind);
    f.error = error;
    f.hasMode = st != nullptr;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 is
    // kept as 0644.
    f.mode = st ? static_cast<unsigned>(st->st_mode & 07777) : 0;
    f.owner = st ? static_cast<unsigned>(st->st_uid) : 0;
    CopyText(f.path, sizeof f.path, path);
    CopyText(f.detail, sizeof f.detail, detail);
}

long ErrorOf(StoreFaultKind kind, long otherwise) {
    switch (kind) {
    case StoreFaultKind::Damaged:
        return kErrorBadDatabase;
    case StoreFaultKind::PermissionDenied:
        return kErrorAccessDenied;
    case StoreFaultKind::ReadOnly:
        return kErrorWriteProtect;
    case StoreFaultKind::DiskFull:
        return kErrorDiskFull;
    case StoreFaultKind::Locked:
        return kErrorLockViolation;
    default:
        return otherwise;
    }
}

StoreFaultKind KindOfErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return StoreFaultKind::PermissionDenied;
    case EROFS:
        return StoreFaultKind::ReadOnly;
    case ENOSPC:
    case EDQUOT:
        return StoreFaultKind::DiskFull;
    default:
        return StoreFaultKind::Other;
    }
}

long RecordSqlite(sqlite3* db, int rc, long otherwise, const std::string& path) {
    const int systemErrno = db ? sqlite3_system_errno(db) : 0;
    StoreFaultKind kind = KindOfSqlite(rc, systemErrno);
    std::string words = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (kind == StoreFaultKind::Locked)
        words += " (waited " + std::to_string(kBusyTimeoutMs / 1000) + " s)";
    else if (systemErrno != 0 && (rc & 0xff) != SQLITE_CORRUPT && (rc & 0xff) != SQLITE_NOTADB)
        words += std::string(": ") + std::strerror(systemErrno);
    struct stat st {};
    std::string where = path;
    bool known = !where.empty() && lstat(where.c_str(), &st) == 0;
    // Refused a file beside the store (its log) in a folder of our own that we may not write:
    // the folder is read-only, by our own choice.
    const std::string folder = where.substr(0, where.rfind('/'));
    struct stat folderSt {};
    // For "/a/store.db" the folder looked at is "/a"; a file directly under "/" gives an empty
    // folder and skips this. Root is left out because a missing write bit does not stop it.
    if ((kind == StoreFaultKind::PermissionDenied || kind == StoreFaultKind::Other ||
         kind == StoreFaultKind::ReadOnly) &&
        !folder.empty() && lstat(folder.c_str(), &folderSt) == 0 && folderSt.st_uid == geteuid() &&
        !(folderSt.st_mode & S_IWUSR) && geteuid() != 0) {
        // Kind, path and stat change together, before ErrorOf runs, so the error becomes
        // kErrorWriteProtect and the recorded mode is the folder's, while the words stay those of
        // the failed call.
        kind = StoreFaultKind::ReadOnly;
        where = folder;
        st = folderSt;
        known = true;
    }
    const long error = ErrorOf(kind, otherwise);
    Record(kind, error, where, words, known ? &st : nullptr);
    return error;
}

long RecordProblem(DirStatus status, const PathProblem& problem) {
    StoreFaultKind kind = StoreFaultKind::Other;
    long otherwise = kErrorCantOpen;
    switch (status) {
    case DirStatus::AccessDenied:
        kind = StoreFaultKind::PermissionDenied;
        break;
    case DirStatus::ReadOnly:
        kind = StoreFaultKind::ReadOnly;
        break;
    // Any other status is judged by its errno: ENOSPC gives kErrorDiskFull, while 0 gives Other
    // and so kErrorCantOpen.
    default:
        kind = problem.error ? KindOfErrno(problem.error) : StoreFaultKind::Other;
        break;
    }
    const long error = ErrorOf(kind, otherwise);
    Record(kind, error, problem.path, problem.reason, problem.hasStat ? &problem.st : nullptr);
    return error;
}

} // namespace kestro::platform::posix

namespace kestro::platform {

using posix::Shared;
using posix::SharedStore;

StoreFault LastStoreFault() {
    SharedStore& s = Shared();
    // Copying under the lock keeps a fault recorded by another thread from mixing with this one.
    // Reading does not clear the record.
    pthread_mutex_lock(&s.mutex);
    StoreFault fault;
    fault.kind = static_cast<StoreFaultKind>(s.fault.kind);
    fault.error = s.fault.error;
    fault.path = s.fault.path;
    fault.detail = s.fault.detail;
    fault.hasMode = s.fault.hasMode != 0;
    fault.mode = s.fault.mode;
    fault.owner = s.fault.owner;
    pthread_mutex_unlock(&s.mutex);
    return fault;
}

void ClearStoreFault() {
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    s.fault = {};
    pthread_mutex_unlock(&s.mutex);
}

} // namespace kestro::platform

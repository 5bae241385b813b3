#include "registry_database.h"

#include "kestro/platform/registry.h"
#include "registry_fault.h"
#include "registry_trust.h"
#include "user_dir.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::platform::posix {
namespace {

constexpr const char* kDatabaseName = "registry.db";

int ReadUserVersion(sqlite3* db, int& version) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int(st, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

// A new database is made under a private name and linked into place whole, so a store file is
// never seen empty or half set up: an empty or short registry.db is damage, not a new store.
// WAL survives a killed process (a torn transaction is never replayed); FULL also syncs each
// commit, so a crash of the machine keeps what was reported written.
//
// Makes a stores's first file, set up whole, at path. Another process making it at the same
// time wins or loses the link; either way one whole database is there afterwards.
long CreateDatabase(const std::string& dir, const std::string& path) {
    static std::atomic<unsigned> counter{0};
    const std::string temp = dir + "/.registry.db.new-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        PathProblem problem;
        problem.path = dir;
        problem.reason = std::strerror(error);
        problem.error = error;
        problem.hasStat = lstat(dir.c_str(), &problem.st) == 0;
        DirStatus status = DirStatus::Failed;
        if (error == EROFS || ((error == EACCES || error == EPERM) && problem.hasStat &&
                               problem.st.st_uid == geteuid()))
            status = DirStatus::ReadOnly;
        else if (error == EACCES || error == EPERM)
            status = DirStatus::AccessDenied;
        return RecordProblem(status, problem);
    }
    const bool modeSet = fchmod(fd, 0600) == 0;
    close(fd);
    long result = kErrorSuccess;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr,
                          nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, (std::string("BEGIN;") + kSchema + "COMMIT;").c_str(), nullptr,
                          nullptr, nullptr);
    if (rc != SQLITE_OK)
        result = RecordSqlite(db, rc, kErrorCantWrite, dir);
    // Closing the last connection folds the log into the file, so the file is whole on its own.
    if (sqlite3_close(db) != SQLITE_OK && result == kErrorSuccess)
        result = RecordSqlite(nullptr, SQLITE_IOERR, kErrorCantWrite, dir);
    if (result == kErrorSuccess && !modeSet)
        result = RecordSqlite(nullptr, SQLITE_PERM, kErrorAccessDenied, temp);
    if (result == kErrorSuccess && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        const int error = errno;
        Record(KindOfErrno(error), ErrorOf(KindOfErrno(error), kErrorCantWrite), dir,
               std::strerror(error), nullptr);
        result = ErrorOf(KindOfErrno(error), kErrorCantWrite);
    }
    unlink(temp.c_str());
    unlink((temp + "-wal").c_str());
    unlink((temp + "-shm").c_str());
    return result;
}

long OpenDatabase(SharedStore& s, const std::string& path, const struct stat& st) {
    // The log and its index are the store too: another user's, or ones others may write,
    // are refused like the file.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        struct stat sideSt {};
        if (lstat(side.c_str(), &sideSt) == 0) {
            const long rc = CheckStoreFile(side, sideSt);
            if (rc != kErrorSuccess)
                return rc;
        }
    }
    long error = CheckWhole(path);
    if (error != kErrorSuccess)
        return error;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        error = RecordSqlite(db, rc, kErrorCantOpen, path);
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The log and its index stay when the last connection closes: the next process starts
    // without making them again, and a store in a folder that became read-only still reads.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // A log that is kept must still be emptied when it is folded in, or the next process would
    // read it all again to rebuild its index.
    rc = sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=0", nullptr, nullptr,
                      nullptr);
    int version = 0;
    if (rc == SQLITE_OK)
        rc = ReadUserVersion(db, version);
    if (rc == SQLITE_OK && version != kSchemaVersion) {
        // A store from before the schema had a version: the same tables, made sure of once.
        rc = sqlite3_exec(db, (std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;").c_str(),
                          nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        error = RecordSqlite(db, rc, kErrorCantOpen, path);
        sqlite3_close_v2(db);
        return error;
    }
    s.db = db;
    CopyText(s.path, sizeof s.path, path);
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.pid = getpid();
    s.owner = geteuid();
    s.opener = &TheLocal();
    ++s.generation;
    return kErrorSuccess;
}

} // namespace

long Attach(SharedStore& s, bool create, sqlite3*& db) {
    db = nullptr;
    const std::string dir = UserDirectoryPath();
    if (StillTrusted(s, dir)) {
        db = s.db;
        return kErrorSuccess;
    }
    PathProblem problem;
    DirStatus status = std::strcmp(dir.c_str(), s.verifiedDir) == 0 && !dir.empty()
                           ? RecheckUserDirectory(dir, &problem)
                           : PrepareUserDirectory(dir, create, &problem);
    if (status == DirStatus::Missing && create)
        status = PrepareUserDirectory(dir, create, &problem);
    if (status == DirStatus::Missing) {
        DropConnection(s);
        return kErrorSuccess;
    }
    if (status != DirStatus::Ok) {
        DropConnection(s);
        s.verifiedDir[0] = '\0';
        return RecordProblem(status, problem);
    }
    CopyText(s.verifiedDir, sizeof s.verifiedDir, dir);

    const std::string path = dir + "/" + kDatabaseName;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            DropConnection(s);
            Record(KindOfErrno(error), ErrorOf(KindOfErrno(error), kErrorCantOpen), path,
                   std::strerror(error), nullptr);
            return ErrorOf(KindOfErrno(error), kErrorCantOpen);
        }
        DropConnection(s);
        if (!create)
            return kErrorSuccess;
        const long made = CreateDatabase(dir, path);
        if (made != kErrorSuccess)
            return made;
        if (lstat(path.c_str(), &st) != 0) {
            Record(StoreFaultKind::Other, kErrorCantOpen, path, std::strerror(errno), nullptr);
            return kErrorCantOpen;
        }
    }
    // Looked at again here: the file may have been swapped or loosened since it was opened.
    long error = CheckStoreFile(path, st);
    if (error != kErrorSuccess) {
        DropConnection(s);
        return error;
    }
    if (s.db &&
        (std::strcmp(s.path, path.c_str()) != 0 || s.device != st.st_dev || s.inode != st.st_ino))
        DropConnection(s);
    if (!s.db) {
        error = OpenDatabase(s, path, st);
        if (error != kErrorSuccess)
            return error;
    }
    if (s.fileFd < 0) {
        s.fileFd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened {};
        if (s.fileFd >= 0 && (fstat(s.fileFd, &opened) != 0 || opened.st_ino != s.inode ||
                              opened.st_dev != s.device))
            ForgetDescriptors(s);
    }
    db = s.db;
    return kErrorSuccess;
}

} // namespace kestro::platform::posix

namespace kestro::platform {

std::string StoreFilePath() {
    const std::string dir = posix::UserDirectoryPath();
    return dir.empty() ? std::string() : dir + "/" + posix::kDatabaseName;
}

} // namespace kestro::platform

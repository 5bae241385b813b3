#include "registry_connection.h"

#include "kestro/platform/registry.h"
#include "kestro/platform/registry_group.h"
#include "kestro/platform/store_fault.h"
#include "user_dir.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestro::platform::posix {
namespace {

constexpr const char* kDatabaseName = "registry.db";
constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

// A new database is made under a private name and linked into place whole, so a store file is
// never seen empty or half set up: an empty or short registry.db is damage, not a new store.
// WAL survives a killed process (a torn transaction is never replayed); FULL also syncs each
// commit, so a crash of the machine keeps what was reported written.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS keys("
                                " id INTEGER PRIMARY KEY,"
                                " parent INTEGER NOT NULL,"
                                " name TEXT NOT NULL COLLATE NOCASE,"
                                " UNIQUE(parent, name));"
                                "CREATE TABLE IF NOT EXISTS key_values("
                                " key INTEGER NOT NULL,"
                                " name TEXT NOT NULL COLLATE NOCASE,"
                                " type INTEGER NOT NULL,"
                                " data BLOB NOT NULL,"
                                " PRIMARY KEY(key, name)) WITHOUT ROWID;"
                                "INSERT OR IGNORE INTO keys(id, parent, name)"
                                " VALUES(1, 0, 'HKEY_CURRENT_USER');"
                                "INSERT OR IGNORE INTO keys(id, parent, name)"
                                " VALUES(2, 0, 'HKEY_CLASSES_ROOT');"
                                "PRAGMA user_version = 1;";

constexpr const char* kStatements[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2",
    // In parentheses: a literal split over lines reads to Clang like a missing comma.
    ("INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
     "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM key_values WHERE key = ?1 AND name = ?2",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM key_values WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    "SELECT count(*) FROM keys WHERE parent = ?1",
    "SELECT count(*) FROM key_values WHERE key = ?1",
    "SELECT name, type, data FROM key_values WHERE key = ?1",
};
static_assert(sizeof kStatements / sizeof kStatements[0] == static_cast<std::size_t>(Sql::Count));

struct FaultRecord {
    int kind;
    long error;
    int hasMode;
    unsigned mode;
    unsigned owner;
    char path[1024];
    char detail[512];
};

// The state every copy of this code in the process shares. Plain data only: copies built
// apart agree on it through layout, and it outlives any copy that is unloaded.
struct SharedStore {
    std::uint32_t layout;
    pthread_mutex_t mutex; // recursive: a group holds it while its calls take it again
    sqlite3* db;
    pid_t pid;
    dev_t device;
    ino_t inode;
    std::uint64_t generation; // counts connections opened, so copies drop stale statements
    std::uint64_t rollbacks;  // a rolled-back write may have taken key ids the cache holds
    int groupDepth;
    int groupWrite;
    long groupError;
    char path[1024];
    char verifiedDir[1024]; // the folder whose folders above were last found trusted
    FaultRecord fault;
    const char* sqliteSource; // which SQLite library db belongs to
    // The file as opened, looked at again by descriptor on each call: cheaper than walking its
    // path, and a file renamed over ours shows as our file's last link gone.
    int fileFd;
    uid_t owner;        // the user the store was opened for
    const void* opener; // the copy that opened the connection, which closes it when unloaded
};

constexpr std::uint32_t kLayout = 0x4b520003;

} // namespace
} // namespace kestro::platform::posix

// A host program that links this code offers its store to the libraries it loads by exporting
// this one symbol; the agent library finds it there and uses the same connection.
extern "C" {
kestro::platform::posix::SharedStore kestro_registry_store_v1 = {
    kestro::platform::posix::kLayout,
    PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP,
    nullptr,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    {},
    {},
    {},
    nullptr,
    -1,
    0,
    nullptr};
}

namespace kestro::platform::posix {
namespace {

SharedStore* FindShared() {
    // The process's own copy when the host offers it; else this copy's.
    auto* offered = static_cast<SharedStore*>(dlsym(RTLD_DEFAULT, "kestro_registry_store_v1"));
    if (offered && offered->layout == kLayout &&
        (offered->sqliteSource == nullptr || offered->sqliteSource == sqlite3_sourceid()))
        return offered;
    return &kestro_registry_store_v1;
}

SharedStore& Shared() {
    static SharedStore* const shared = [] {
        SharedStore* s = FindShared();
        pthread_mutex_lock(&s->mutex);
        if (!s->sqliteSource)
            s->sqliteSource = sqlite3_sourceid();
        pthread_mutex_unlock(&s->mutex);
        return s;
    }();
    return *shared;
}

void CopyText(char* to, std::size_t capacity, const std::string& text) {
    std::snprintf(to, capacity, "%s", text.c_str());
}

void Record(StoreFaultKind kind, long error, const std::string& path, const std::string& detail,
            const struct stat* st) {
    FaultRecord& f = Shared().fault;
    f.kind = static_cast<int>(kind);
    f.error = error;
    f.hasMode = st != nullptr;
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

StoreFaultKind KindOfSqlite(int rc, int systemErrno) {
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
        return KindOfErrno(systemErrno);
    }
}

// Records a failure of an SQLite call on db (or of opening path) and returns its error.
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
    if ((kind == StoreFaultKind::PermissionDenied || kind == StoreFaultKind::Other ||
         kind == StoreFaultKind::ReadOnly) &&
        !folder.empty() && lstat(folder.c_str(), &folderSt) == 0 && folderSt.st_uid == geteuid() &&
        !(folderSt.st_mode & S_IWUSR) && geteuid() != 0) {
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
    default:
        kind = problem.error ? KindOfErrno(problem.error) : StoreFaultKind::Other;
        break;
    }
    const long error = ErrorOf(kind, otherwise);
    Record(kind, error, problem.path, problem.reason, problem.hasStat ? &problem.st : nullptr);
    return error;
}

// What this copy of the code keeps for the shared connection.
struct Local {
    sqlite3* db = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t rollbacks = 0;
    unsigned dataVersion = 0;
    bool inOwnGroup = false; // this copy began the open group and synchronized at its start
    sqlite3_stmt* statements[static_cast<int>(Sql::Count)] = {};
    KeyCache keys;

    void Forget() {
        // Statements of a connection that went away (or of the parent before a fork) are only
        // released; each holds its own connection's memory alive until then.
        for (auto*& st : statements) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        keys.Clear();
        db = nullptr;
    }
    ~Local();
};

Local& TheLocal() {
    static Local local;
    return local;
}

void ForgetDescriptors(SharedStore& s) {
    if (s.fileFd >= 0)
        close(s.fileFd);
    s.fileFd = -1;
}

void ResetMutexInChild() {
    SharedStore& s = Shared();
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&s.mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // A group open in the parent's thread does not exist here, and the connection is the
    // parent's: it is forgotten, not closed.
    s.groupDepth = 0;
    TheLocal().inOwnGroup = false;
    s.db = nullptr;
    s.path[0] = '\0';
    s.verifiedDir[0] = '\0';
    ++s.generation;
    ForgetDescriptors(s);
}

// Closes the shared connection at unload or exit when this copy owns it. A connection inherited
// through fork belongs to the parent: closing it here could checkpoint or remove the parent's
// write-ahead log, so the child only forgets it.
struct Closer {
    Closer() {
        // A fork while another thread is inside the store would leave the child's lock held
        // forever; holding it across fork keeps the child's copy free.
        // The child's only thread has a new id, which a recursive mutex would not take as its
        // owner's: it starts over with a free one instead.
        pthread_atfork([] { pthread_mutex_lock(&Shared().mutex); },
                       [] { pthread_mutex_unlock(&Shared().mutex); }, ResetMutexInChild);
    }
    ~Closer() {
        SharedStore& s = Shared();
        if (&s != &kestro_registry_store_v1)
            return;
        pthread_mutex_lock(&s.mutex);
        if (s.db && s.pid == getpid())
            sqlite3_close_v2(s.db);
        s.db = nullptr;
        pthread_mutex_unlock(&s.mutex);
    }
};

void EnsureCloser() {
    static Closer closer;
}

void DropConnection(SharedStore& s) {
    // This copy's statements go first, or the connection would linger, its files open and its
    // shared lock on the log index held, until they were released.
    if (s.db && TheLocal().db == s.db)
        TheLocal().Forget();
    if (s.db)
        sqlite3_close_v2(s.db);
    s.db = nullptr;
    s.path[0] = '\0';
    ++s.generation;
    ForgetDescriptors(s);
}

// The connection is still to the store this process means, and the file still passes: the quick
// look of every call once the whole check passed at open. The folder and those above it are
// checked when the store is opened, not again on each call: the connection reads and writes
// through files it holds open, so a folder loosened since can only matter through a file in it
// being replaced, and a store replaced or removed shows here as the last link of ours gone (and a
// replaced key file in the protection keys' own look), which sends the next call back through
// the whole check.
bool StillTrusted(const SharedStore& s, const std::string& dir) {
    if (!s.db || s.fileFd < 0 || dir != s.verifiedDir)
        return false;
    struct stat file {};
    if (fstat(s.fileFd, &file) != 0)
        return false;
    // The user is the one the whole check was made for when the store was opened.
    return file.st_uid == s.owner && (file.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
           file.st_nlink > 0 && file.st_ino == s.inode && file.st_dev == s.device;
}

// The database's header against its length: a file cut short is damage even where SQLite
// would read it as a smaller or empty database.
long CheckWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        const bool known = lstat(path.c_str(), &st) == 0;
        Record(KindOfErrno(error), ErrorOf(KindOfErrno(error), kErrorCantOpen), path,
               std::strerror(error), known ? &st : nullptr);
        return ErrorOf(KindOfErrno(error), kErrorCantOpen);
    }
    unsigned char header[100];
    struct stat st {};
    const ssize_t got = fstat(fd, &st) == 0 ? pread(fd, header, sizeof header, 0) : -1;
    close(fd);
    std::string damage;
    if (got == 0) {
        damage = "the file is empty";
    } else if (got > 0 && got < static_cast<ssize_t>(sizeof header)) {
        damage = "the file ends after " + std::to_string(got) + " bytes, inside its header";
    } else if (got == static_cast<ssize_t>(sizeof header) &&
               std::memcmp(header, "SQLite format 3", 16) == 0) {
        std::uint32_t pageSize = header[16] << 8 | header[17];
        if (pageSize == 1)
            pageSize = 65536;
        const std::uint32_t pages = static_cast<std::uint32_t>(header[28]) << 24 |
                                    header[29] << 16 | header[30] << 8 | header[31];
        const bool countValid = std::memcmp(header + 24, header + 92, 4) == 0;
        const unsigned long long expected = static_cast<unsigned long long>(pageSize) * pages;
        if (countValid && expected > static_cast<unsigned long long>(st.st_size))
            damage = "the file ends after " + std::to_string(st.st_size) +
                     " bytes; its header says " + std::to_string(expected);
    }
    if (damage.empty())
        return kErrorSuccess;
    Record(StoreFaultKind::Damaged, kErrorBadDatabase, path, damage, &st);
    return kErrorBadDatabase;
}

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

// A store file that group or others may read is ours to close up; one they may write, or one
// of another user, may already hold what they put there and is refused.
long CheckStoreFile(const std::string& path, const struct stat& st) {
    std::string reason;
    if (S_ISLNK(st.st_mode))
        reason = "is a symbolic link";
    else if (!S_ISREG(st.st_mode))
        reason = "is not a regular file";
    else if (st.st_uid != geteuid())
        reason = "belongs to " + UserName(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        reason = (st.st_mode & S_IWOTH) ? "is writable by others" : "is writable by its group";
    if (!reason.empty()) {
        Record(StoreFaultKind::PermissionDenied, kErrorAccessDenied, path, reason, &st);
        return kErrorAccessDenied;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now {};
        const bool same =
            fd >= 0 && fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
        const bool fixed = same && fchmod(fd, 0600) == 0;
        const int error = fd < 0 ? errno : EPERM;
        if (fd >= 0)
            close(fd);
        if (!fixed) {
            Record(KindOfErrno(error), kErrorAccessDenied, path,
                   "is readable by others and could not be made private", &st);
            return kErrorAccessDenied;
        }
    }
    return kErrorSuccess;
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

// Brings the shared connection to the store the environment names now. Sets db (null when
// there is no store and create is false) or returns the error.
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

Local::~Local() {
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    if (s.pid == getpid()) {
        Forget();
        // A library unloaded from a host takes the connection it opened with it; the host's
        // next call opens its own.
        if (s.opener == this)
            DropConnection(s);
    }
    pthread_mutex_unlock(&s.mutex);
}

// Makes this copy's statements and key ids match the shared connection and its data.
void Synchronize(SharedStore& s, Local& local, sqlite3* db) {
    if (local.db != db || local.generation != s.generation) {
        local.Forget();
        local.db = db;
        local.generation = s.generation;
    }
    unsigned version = 0;
    if (db)
        sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (version != local.dataVersion || local.rollbacks != s.rollbacks) {
        local.keys.Clear();
        local.dataVersion = version;
        local.rollbacks = s.rollbacks;
    }
}

sqlite3_stmt* Prepared(Local& local, sqlite3* db, Sql which, int& rc) {
    sqlite3_stmt*& st = local.statements[static_cast<int>(which)];
    rc = SQLITE_OK;
    if (!st)
        rc = sqlite3_prepare_v3(db, kStatements[static_cast<int>(which)], -1,
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    return rc == SQLITE_OK ? st : nullptr;
}

// Runs BEGIN, COMMIT or ROLLBACK; the first read also starts the read transaction, so that the
// data version seen afterwards is the one the transaction reads.
int RunControl(Local& local, sqlite3* db, Sql which) {
    int rc = SQLITE_OK;
    sqlite3_stmt* st = Prepared(local, db, which, rc);
    if (!st)
        return rc;
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int StartTransaction(Local& local, sqlite3* db, bool write) {
    int rc = RunControl(local, db, write ? Sql::BeginWrite : Sql::Begin);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_stmt* check = Prepared(local, db, Sql::CheckKey, rc);
    if (check) {
        sqlite3_bind_int64(check, 1, kCurrentUserId);
        rc = sqlite3_step(check);
        sqlite3_reset(check);
        rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

void EndTransaction(SharedStore& s, Local& local, sqlite3* db, bool write) {
    if (sqlite3_get_autocommit(db))
        return;
    if (RunControl(local, db, Sql::Rollback) != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (write)
        ++s.rollbacks;
}

} // namespace

void KeyCache::MakeKey(sqlite3_int64 parent, std::string_view name, std::string& key) {
    key.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
    for (char c : name)
        key.push_back(FoldNameCase(c));
}

sqlite3_int64 KeyCache::Find(sqlite3_int64 parent, std::string_view name) const {
    MakeKey(parent, name, lookup_);
    auto it = children_.find(lookup_);
    return it == children_.end() ? -1 : it->second;
}

void KeyCache::Remember(sqlite3_int64 parent, std::string_view name, sqlite3_int64 id) {
    std::string key;
    MakeKey(parent, name, key);
    children_[std::move(key)] = id;
    existing_.insert(id);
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

KeyCache& RegistrySession::keys() {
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
    if (joined_ && s.groupError == kErrorSuccess)
        s.groupError = error;
    return error;
}

long RegistrySession::Finish(long result) {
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

StoreFault LastStoreFault() {
    SharedStore& s = Shared();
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

std::string StoreFilePath() {
    const std::string dir = posix::UserDirectoryPath();
    return dir.empty() ? std::string() : dir + "/" + posix::kDatabaseName;
}

} // namespace kestro::platform

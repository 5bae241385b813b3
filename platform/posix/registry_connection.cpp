#include "registry_connection.h"

#include "kestro/platform/registry.h"
#include "user_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestro::platform::posix {
namespace {

constexpr const char* kDatabaseName = "registry.db";
constexpr int kBusyTimeoutMs = 5000;
// The database holds no secret in the clear, but nobody else may change it.
constexpr mode_t kForbiddenDbBits = S_IWGRP | S_IWOTH;

// WAL survives a killed process (a torn transaction is never replayed); FULL also syncs each
// commit, so a crash of the machine keeps what was reported written.
constexpr const char* kSetup = "PRAGMA journal_mode=WAL;"
                               "BEGIN IMMEDIATE;"
                               "CREATE TABLE IF NOT EXISTS keys("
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
                               "COMMIT;";

// Switching a new database to WAL needs it to itself, and SQLite does not wait for that on
// its own: another process setting up the same new file answers busy at once.
template <typename Step> int Retrying(Step step) {
    for (int waited = 0;; waited += 10) {
        const int rc = step();
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            return rc;
        if (waited >= kBusyTimeoutMs)
            return rc;
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

struct Connection;
Connection& TheConnection();

struct Connection {
    Connection() {
        // A fork while another thread is inside the store would leave the child's lock held
        // forever; holding it across fork keeps the child's copy free.
        pthread_atfork([] { TheConnection().mutex.lock(); }, [] { TheConnection().mutex.unlock(); },
                       [] { TheConnection().mutex.unlock(); });
    }
    // A host may load and unload the library that holds the store many times: each unload
    // (and the process's exit) closes the connection instead of leaving it behind.
    ~Connection() {
        if (db && pid == getpid())
            sqlite3_close_v2(db);
    }

    std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t pid = 0;
};

Connection& TheConnection() {
    static Connection connection;
    return connection;
}

void Drop(Connection& c) {
    // A connection inherited through fork belongs to the parent: closing it here could
    // checkpoint or remove the parent's write-ahead log, so the child only forgets it.
    if (c.db && c.pid == getpid())
        sqlite3_close_v2(c.db);
    c.db = nullptr;
    c.path.clear();
}

long OpenDatabase(Connection& c, const std::string& path, const struct stat& st) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return kErrorCantOpen;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    rc = sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = Retrying([db] {
            const int step = sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr);
            if (step != SQLITE_OK && !sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return step;
        });
    if (rc != SQLITE_OK) {
        const long error = RegistryErrorOf(rc, kErrorCantOpen);
        sqlite3_close_v2(db);
        return error;
    }
    c.db = db;
    c.path = path;
    c.device = st.st_dev;
    c.inode = st.st_ino;
    c.pid = getpid();
    return kErrorSuccess;
}

// Makes an empty database file that only we can use; SQLite fills it on first open.
long CreateDatabaseFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EACCES || errno == ELOOP ? kErrorAccessDenied : kErrorCantOpen;
    struct stat st {};
    long result = kErrorSuccess;
    if (fstat(fd, &st) != 0)
        result = kErrorCantOpen;
    else if (st.st_uid != geteuid() || !S_ISREG(st.st_mode))
        result = kErrorAccessDenied;
    else if (st.st_size == 0 && fchmod(fd, 0600) != 0)
        result = kErrorCantOpen;
    close(fd);
    return result;
}

} // namespace

long RegistryErrorOf(int sqliteResult, long otherwise) {
    switch (sqliteResult & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return kErrorSuccess;
    case SQLITE_NOMEM:
        return kErrorOutOfMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return kErrorBadDatabase;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return kErrorAccessDenied;
    case SQLITE_CANTOPEN:
        return kErrorCantOpen;
    default:
        return otherwise;
    }
}

RegistrySession::RegistrySession(bool create) : lock_(TheConnection().mutex) {
    Connection& c = TheConnection();
    status_ = kErrorSuccess;
    if (c.db && c.pid != getpid())
        Drop(c);

    const std::string dir = UserDirectoryPath();
    switch (PrepareUserDirectory(dir, create)) {
    case DirStatus::Ok:
        break;
    case DirStatus::Missing:
        Drop(c);
        return;
    case DirStatus::AccessDenied:
        Drop(c);
        status_ = kErrorAccessDenied;
        return;
    case DirStatus::Failed:
        Drop(c);
        status_ = kErrorCantOpen;
        return;
    }

    const std::string path = dir + "/" + kDatabaseName;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            Drop(c);
            status_ = errno == ENOENT ? kErrorSuccess : kErrorCantOpen;
            return;
        }
        status_ = CreateDatabaseFile(path);
        if (status_ == kErrorSuccess && lstat(path.c_str(), &st) != 0)
            status_ = kErrorCantOpen;
        if (status_ != kErrorSuccess) {
            Drop(c);
            return;
        }
    }
    // Checked on every use: the file may have been swapped or loosened since we opened it.
    if (!IsPrivateFile(st, kForbiddenDbBits)) {
        Drop(c);
        status_ = kErrorAccessDenied;
        return;
    }
    if (c.db && (c.path != path || c.device != st.st_dev || c.inode != st.st_ino))
        Drop(c);
    if (!c.db) {
        status_ = OpenDatabase(c, path, st);
        if (status_ != kErrorSuccess)
            return;
    }
    db_ = c.db;
}

} // namespace kestro::platform::posix

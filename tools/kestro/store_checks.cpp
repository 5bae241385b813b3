#include "store_checks.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kestro/platform/store_fault.h"
#include "store_advice.h"

namespace kestro::cli {

namespace {

// Below this a registration or a new PIN may not fit; the store itself is a few pages.
constexpr unsigned long long kLowSpaceBytes = 1024 * 1024;
// A log this long was not folded back in: some process kept the store open a long time.
constexpr long long kLongLogBytes = 4 * 1024 * 1024;

std::string Mode(const struct stat& st) {
    char text[8];
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100600 becomes
    // 0600.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// The integrity check on a connection of its own that only reads: a damaged file is looked at,
// never changed.
std::string IntegrityOf(const std::string& path) {
    // The verdict has three forms that CheckStoreFiles relies on: empty for a sound store, "-" for
    // one that could not be checked, and otherwise the text of the trouble.
    sqlite3* db = nullptr;
    std::string verdict;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Waits up to a second for another process to let go of its lock before the store counts as
    // held.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const char* line = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (line && std::string(line) != "ok")
                verdict += (verdict.empty() ? "" : "; ") + std::string(line);
        }
    }
    // The low byte of an extended result code is its primary code: SQLITE_BUSY_RECOVERY is 261,
    // and 261 & 0xff is 5, SQLITE_BUSY. Rows gathered before the lock got in the way are dropped,
    // as they are not a full answer.
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
        verdict = "-"; // not checked: another process holds the store
    else if (rc != SQLITE_DONE)
        verdict = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one. Both calls accept null, and a connection whose open failed has to be closed as well.
    // The error message was copied into verdict before this.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return verdict;
}

// The fault when the user cannot make or write the store's folder dir, judged by the nearest
// folder that exists (dir itself, or the one its first missing folder would be made in); kind
// None when the folder can be written or made.
platform::StoreFault UnwritableFolder(const std::string& dir) {
    platform::StoreFault fault;
    std::string folder = dir;
    struct stat st {};
    while (lstat(folder.c_str(), &st) != 0) {
        const std::size_t cut = folder.rfind('/');
        if (cut == std::string::npos)
            return fault;
        folder = cut == 0 ? "/" : folder.substr(0, cut);
    }
    if (access(folder.c_str(), W_OK | X_OK) == 0)
        return fault;
    const bool readOnlyFs = errno == EROFS;
    const bool made = folder != dir;
    fault.path = folder;
    fault.hasMode = true;
    fault.mode = static_cast<unsigned>(st.st_mode & 07777);
    fault.owner = static_cast<unsigned>(st.st_uid);
    // A folder of the user's own only needs its write bit (or its file system remounted); one of
    // someone else's is not the user's to change, which the advice for PermissionDenied says.
    fault.kind = readOnlyFs || st.st_uid == geteuid() ? platform::StoreFaultKind::ReadOnly
                                                      : platform::StoreFaultKind::PermissionDenied;
    const std::string cannotMake = "the store's folder " + dir + " cannot be made in it";
    if (fault.kind == platform::StoreFaultKind::PermissionDenied)
        fault.detail = "is not writable by you" + (made ? ", so " + cannotMake : std::string());
    else if (readOnlyFs)
        fault.detail = "a read-only file system" + (made ? "; " + cannotMake : std::string());
    else
        fault.detail = made ? cannotMake : "not writable by you";
    return fault;
}

} // namespace

std::vector<std::string> CheckStoreFiles(Report& report) {
    std::vector<std::string> problems;
    const std::string path = platform::StoreFilePath();
    if (path.empty())
        return problems;
    const std::string dir = path.substr(0, path.rfind('/'));
    // The first command that writes makes the folder, and every one writes into it: said now
    // rather than when regsvr or register fails on it. A folder that exists but is another's, or
    // lacks the owner's rights, is told below with its owner and mode.
    struct stat dirStat {};
    const bool toldBelow = lstat(dir.c_str(), &dirStat) == 0 &&
                           (dirStat.st_uid != geteuid() || (dirStat.st_mode & S_IRWXU) != S_IRWXU);
    if (const platform::StoreFault fault = UnwritableFolder(dir);
        !toldBelow && fault.kind != platform::StoreFaultKind::None) {
        const StoreAdvice advice = AdviseOn(fault);
        report.Line("  problem:        " + advice.cause);
        problems.push_back(advice.todo);
    }
    Report::Json files = Report::Json::array();
    std::string summary;
    for (const std::string& file : {dir, path, path + "-wal", path + "-shm"}) {
        struct stat st {};
        if (lstat(file.c_str(), &st) != 0)
            continue;
        const bool isDir = file == dir;
        files.push_back({{"path", file},
                         {"mode", Mode(st)},
                         {"owner", st.st_uid},
                         {"size", static_cast<long long>(st.st_size)}});
        summary +=
            (summary.empty() ? "" : ", ") + file.substr(file.rfind('/') + 1) + " " + Mode(st);
        platform::StoreFault fault;
        fault.path = file;
        fault.hasMode = true;
        fault.mode = static_cast<unsigned>(st.st_mode & 07777);
        fault.owner = static_cast<unsigned>(st.st_uid);
        fault.kind = platform::StoreFaultKind::PermissionDenied;
        if (st.st_uid != geteuid())
            fault.detail = "does not belong to you";
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            fault.detail = "is writable by others";
        else if (!isDir && (st.st_mode & (S_IRWXG | S_IRWXO)))
            fault.detail = "is readable by others";
        else if ((st.st_mode & (isDir ? S_IRWXU : (S_IRUSR | S_IWUSR))) !=
                 (isDir ? S_IRWXU : (S_IRUSR | S_IWUSR)))
            fault.detail = "is not fully usable by you";
        if (!fault.detail.empty()) {
            const StoreAdvice advice = AdviseOn(fault);
            report.Line("  problem:        " + advice.cause);
            problems.push_back(advice.todo);
        }
        if (file == path + "-wal" && st.st_size > kLongLogBytes) {
            report.Line("  note:           the write-ahead log holds " +
                        std::to_string(st.st_size / 1024) +
                        " KiB not yet folded into the store; it is folded in when the last "
                        "program using the token closes it");
        }
    }
    report.Value("storeFiles", std::move(files));
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        report.Line("store file:       " + path + " (not made yet)");
        return problems;
    }
    report.Line("store file:       " + path + " (" + summary + ")");

    const std::string integrity = IntegrityOf(path);
    report.Field("integrity", integrity.empty()  ? "ok"
                              : integrity == "-" ? "not checked"
                                                 : integrity);
    if (integrity == "-") {
        report.Line("  integrity:      not checked (another process holds the store)");
    } else if (integrity.empty()) {
        report.Line("  integrity:      ok");
    } else {
        platform::StoreFault fault;
        fault.kind = platform::StoreFaultKind::Damaged;
        fault.path = path;
        fault.detail = integrity;
        const StoreAdvice advice = AdviseOn(fault);
        report.Line("  integrity:      " + advice.cause);
        problems.push_back(advice.todo);
    }

    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) == 0) {
        const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) *
                                        static_cast<unsigned long long>(fs.f_frsize);
        report.Field("freeBytes", static_cast<long long>(free));
        report.Line("  free space:     " + std::to_string(free / 1024) + " KiB");
        if (free < kLowSpaceBytes) {
            platform::StoreFault fault;
            fault.kind = platform::StoreFaultKind::DiskFull;
            fault.path = dir;
            fault.detail = std::to_string(free / 1024) + " KiB left";
            const StoreAdvice advice = AdviseOn(fault);
            report.Line("  problem:        " + advice.cause);
            problems.push_back(advice.todo);
        }
    }
    return problems;
}

} // namespace kestro::cli

/*
 * Works out where the per-user directory lies, creates it on request and checks who controls it.
 * PrepareUserDirectory makes missing levels, checks the directory with CheckOwnDirectory and then
 * the folders above it with FoldersAreTrusted; RecheckUserDirectory repeats only the check of the
 * directory and relies on an earlier full pass. The directory must belong to the effective user, a
 * stricter rule than for the folders above, where root is accepted too. The outcome is a
 * DirStatus, with details in the optional PathProblem, which Missing leaves unfilled.
 */
#include "user_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestro::platform::posix {
namespace {

// An unset variable and an empty one look the same to callers, and both make them move on to the
// next choice.
std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

DirStatus Problem(PathProblem* problem, DirStatus status, const std::string& path,
                  const std::string& reason, int error, const struct stat* st) {
    NotePathProblem(problem, path, reason, error, st);
    return status;
}

// What a failed system call on path means for the store.
DirStatus FromErrno(PathProblem* problem, const std::string& path, int error) {
    // This lstat may overwrite errno, which is why the original error comes in as a parameter.
    struct stat st {};
    const bool known = lstat(path.c_str(), &st) == 0;
    // EACCES on our own folder with mode 0500 gives ReadOnly, and on a folder of root's
    // AccessDenied, as it does when the owner can't be read. Errors outside these groups, such as
    // ENOSPC, stay Failed.
    DirStatus status = DirStatus::Failed;
    if (error == EROFS)
        status = DirStatus::ReadOnly;
    else if (error == EACCES || error == EPERM)
        // Our own folder without write permission is read-only by our choice; anyone else's
        // is not ours to use.
        status = known && st.st_uid == geteuid() ? DirStatus::ReadOnly : DirStatus::AccessDenied;
    return Problem(problem, status, path, std::strerror(error), error, known ? &st : nullptr);
}

std::string Parent(const std::string& path) {
    // Trailing slashes are skipped before the separator is sought: in "/a/b/" the last other
    // character is at 3, the slash before it at 2, and the result is "/a".
    const std::size_t slash = path.find_last_not_of('/') == std::string::npos
                                  ? std::string::npos
                                  : path.rfind('/', path.find_last_not_of('/'));
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes every missing level of path; new levels are 0700 regardless of the umask. On failure
// failedAt names the level that could not be made.
bool MakeDirectories(const std::string& path, std::string& failedAt, int& error) {
    // Starting at 1 skips the leading slash, so "/a/b" tries "/a" and then "/a/b". Levels that
    // exist are passed over with their mode unchanged.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string level = path.substr(0, at);
        if (mkdir(level.c_str(), 0700) == 0) {
            // mkdir removes the umask's bits from the mode, so a umask of 0200 would leave a level
            // its owner can't write to, and making the next level inside it could fail.
            if (chmod(level.c_str(), 0700) != 0) {
                failedAt = level;
                error = errno;
                return false;
            }
        } else if (errno != EEXIST) {
            // The refusal comes from the folder the level was to be made in, so that one is named
            // and FromErrno judges its owner. errno is saved first because Parent may change it.
            error = errno;
            failedAt = Parent(level);
            return false;
        }
    }
    return true;
}

// st must come from lstat, or a link would be judged by its target. The sticky bit excuses nothing
// here, unlike for the folders above.
DirStatus CheckOwnDirectory(const std::string& dir, const struct stat& st, PathProblem* problem) {
    if (S_ISLNK(st.st_mode))
        return Problem(problem, DirStatus::AccessDenied, dir, "is a symbolic link", 0, &st);
    if (!S_ISDIR(st.st_mode))
        return Problem(problem, DirStatus::Failed, dir, "is not a folder", 0, &st);
    if (st.st_uid != geteuid())
        return Problem(problem, DirStatus::AccessDenied, dir, "belongs to " + UserName(st.st_uid),
                       0, &st);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Problem(
            problem, DirStatus::AccessDenied, dir,
            (st.st_mode & S_IWOTH) ? "is writable by others" : "is writable by its group", 0, &st);
    return DirStatus::Ok;
}

} // namespace

std::string HomeDirectory() {
    std::string home = EnvValue("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string UserDirectoryPath() {
    std::string dir = EnvValue("KESTRO_HOME");
    if (!dir.empty())
        return dir;
    dir = EnvValue("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and the home directory used instead, while KESTRO_HOME
    // is taken as given, relative or not.
    if (!dir.empty() && dir[0] == '/')
        return dir + "/kestro";
    const std::string home = HomeDirectory();
    if (home.empty())
        return {};
    return home + "/.local/share/kestro";
}

DirStatus RecheckUserDirectory(const std::string& dir, PathProblem* problem) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return DirStatus::Missing;
        return FromErrno(problem, dir, errno);
    }
    return CheckOwnDirectory(dir, st, problem);
}

DirStatus PrepareUserDirectory(const std::string& dir, bool create, PathProblem* problem) {
    if (dir.empty())
        return Problem(problem, DirStatus::Failed, dir, "no home folder is known (set HOME)", 0,
                       nullptr);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return FromErrno(problem, dir, errno);
        if (!create)
            return DirStatus::Missing;
        std::string failedAt;
        int error = 0;
        if (!MakeDirectories(dir, failedAt, error))
            return FromErrno(problem, failedAt, error);
        // Looks at what is really there now, since MakeDirectories also accepts a last level that
        // something else created in the meantime. The checks below need this fresh stat.
        if (lstat(dir.c_str(), &st) != 0)
            return FromErrno(problem, dir, errno);
    }
    const DirStatus own = CheckOwnDirectory(dir, st, problem);
    if (own != DirStatus::Ok)
        return own;
    // A local record is used because problem may be null, while the status depends on above.error:
    // a failed system call gives Failed, a folder that did not pass gives AccessDenied.
    PathProblem above;
    if (!FoldersAreTrusted(Parent(dir), &above))
        return Problem(problem, above.error ? DirStatus::Failed : DirStatus::AccessDenied,
                       above.path, above.reason, above.error, above.hasStat ? &above.st : nullptr);
    return DirStatus::Ok;
}

// With forbidden bits 077, mode 0600 passes and 0640 fails, as 0640 & 077 leaves 040.
bool IsPrivateFile(const struct stat& st, mode_t forbiddenModeBits) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & forbiddenModeBits) == 0;
}

} // namespace kestro::platform::posix

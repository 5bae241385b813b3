/*
 * Decides whether a path is under the control of the effective user or root alone, by checking
 * owner and write bits at every level. FileIsTrusted checks the file itself and passes its folder
 * to FoldersAreTrusted, which resolves links before it walks the levels. Both stop at the first
 * entry that fails and describe it through NotePathProblem; on success the caller's PathProblem is
 * left untouched.
 */
#include "trusted_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestro::platform::posix {
namespace {

// The effective user id counts, not the real one, because it governs file access. Root is accepted
// since it can change any local file anyway.
bool OwnerTrusted(const struct stat& st) {
    return st.st_uid == geteuid() || st.st_uid == 0;
}

// Returns false in every case, so that a check can record its reason and give up in one statement.
bool Fail(PathProblem* problem, const std::string& path, const std::string& reason, int error,
          const struct stat* st) {
    NotePathProblem(problem, path, reason, error, st);
    return false;
}

// Checks one entry we are about to rely on (a folder on the way, or the file itself).
bool EntryTrusted(const std::string& path, const struct stat& st, PathProblem* problem) {
    if (!OwnerTrusted(st))
        return Fail(problem, path, "belongs to " + UserName(st.st_uid), 0, &st);
    // A folder with mode 0775 is refused as writable by its group, while one with 1777 passes
    // thanks to the sticky bit. A regular file gets no such exception.
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return Fail(problem, path,
                    (st.st_mode & S_IWOTH) ? "is writable by others" : "is writable by its group",
                    0, &st);
    return true;
}

} // namespace

void NotePathProblem(PathProblem* problem, const std::string& path, const std::string& reason,
                     int error, const struct stat* st) {
    if (!problem)
        return;
    problem->path = path;
    problem->reason = reason;
    problem->error = error;
    // Without a stat, problem->st keeps its former content, so readers must test hasStat first.
    problem->hasStat = st != nullptr;
    if (st)
        problem->st = *st;
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown id gives a return of 0 with found still null, so both are tested. Any failure
    // falls through to the number, such as "user 1000".
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return std::string(found->pw_name);
    return "user " + std::to_string(uid);
}

std::string ModeAndOwner(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + ", owned by " + UserName(st.st_uid);
}

bool FoldersAreTrusted(const std::string& folder, PathProblem* problem) {
    char resolved[PATH_MAX];
    // realpath needs the folder to exist, so a missing one fails here with its errno.
    if (!realpath(folder.c_str(), resolved))
        return Fail(problem, folder, std::strerror(errno), errno, nullptr);
    // Every level of the canonical path, from the root down: no link is left in it.
    std::string path = resolved;
    // For "/home/alice" the loop stops at 5 and 11 and checks "/home" and "/home/alice"; reaching
    // path.size() closes the last level. "/" is a level here only when it is the whole path, hence
    // the separate check after the loop.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string level = at == 1 && path.size() == 1 ? "/" : path.substr(0, at);
        struct stat st {};
        if (lstat(level.c_str(), &st) != 0)
            return Fail(problem, level, std::strerror(errno), errno, nullptr);
        if (!S_ISDIR(st.st_mode))
            return Fail(problem, level, "is not a folder", 0, &st);
        if (!EntryTrusted(level, st, problem))
            return false;
    }
    struct stat root {};
    if (lstat("/", &root) == 0 && !EntryTrusted("/", root, problem))
        return false;
    return true;
}

bool FileIsTrusted(const std::string& path, PathProblem* problem) {
    // lstat describes a link itself; stat would follow it and the link test below could never
    // match.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return Fail(problem, path, std::strerror(errno), errno, nullptr);
    if (S_ISLNK(st.st_mode))
        return Fail(problem, path, "is a symbolic link", 0, &st);
    if (!S_ISREG(st.st_mode))
        return Fail(problem, path, "is not a regular file", 0, &st);
    if (!EntryTrusted(path, st, problem))
        return false;
    // "key" gives ".", "/key" gives "/" and "/a/key" gives "/a".
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    return FoldersAreTrusted(folder, problem);
}

} // namespace kestro::platform::posix

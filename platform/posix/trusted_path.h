// Whether a file or folder can be trusted not to be changed by another local user: it and every
// folder above it belong to us or to root, and none of them lets group or others write. A
// folder others may write is accepted only with the sticky bit and a root or own owner (/tmp):
// there nobody else can rename or replace what we put in it, and that is checked in turn.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestro::platform::posix {

// What made a path untrustworthy or unusable.
struct PathProblem {
    std::string path;   // the file or folder at fault
    std::string reason; // "is writable by others", "belongs to user 1000 (alice)", ...
    int error = 0;      // errno when a system call failed
    bool hasStat = false;
    struct stat st {};
};

// Fills *problem, when there is one to fill; st may be null when the path could not be looked at.
void NotePathProblem(PathProblem* problem, const std::string& path, const std::string& reason,
                     int error, const struct stat* st);

// True when the folder path, canonical or not, and every folder above it pass. Follows no
// symbolic link without checking the folders it leads through.
bool FoldersAreTrusted(const std::string& folder, PathProblem* problem);

// True when the file at path (a symbolic link is refused) and the folders above it pass.
bool FileIsTrusted(const std::string& path, PathProblem* problem);

// "alice" for a user id, or the number when it has no name.
std::string UserName(uid_t uid);

// "mode 0644, owned by alice" for a stat.
std::string ModeAndOwner(const struct stat& st);

} // namespace kestro::platform::posix

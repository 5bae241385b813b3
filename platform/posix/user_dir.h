// The per-user directory that holds the registry database and the data protection key, and the
// checks that keep another account from planting or reading what is in it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "trusted_path.h"

namespace kestro::platform::posix {

enum class DirStatus { Ok, Missing, AccessDenied, ReadOnly, Failed };

// $HOME, else the home directory of the effective user's account; empty when there is none.
std::string HomeDirectory();

// $KESTRO_HOME if set and non-empty, else $XDG_DATA_HOME/kestro, else ~/.local/share/kestro.
// Empty when no home directory can be found.
std::string UserDirectoryPath();

// Checks the directory: ours, a real directory (not a link), not writable by group or others,
// and every folder above it trusted (trusted_path.h). With create, a missing directory (and
// missing parents) is made 0700 whatever the umask. problem (optional) says what failed.
DirStatus PrepareUserDirectory(const std::string& dir, bool create, PathProblem* problem = nullptr);

// The quick form for a directory that passed PrepareUserDirectory before: only the directory
// itself is looked at again.
DirStatus RecheckUserDirectory(const std::string& dir, PathProblem* problem);

// True when a file's owner is the effective user and it grants none of forbiddenModeBits.
bool IsPrivateFile(const struct stat& st, mode_t forbiddenModeBits);

} // namespace kestro::platform::posix

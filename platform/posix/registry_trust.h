// Whether the store's file may be used: it is ours alone, not a link, and whole. The folder it
// is in and those above it are checked by user_dir.h when the store is opened.
#pragma once

#include "registry_shared.h"

#include <string>
#include <sys/stat.h>

namespace kestro::platform::posix {

// The connection is still to the store this process means, and the file still passes: the quick
// look of every call once the whole check passed at open. The folder and those above it are
// checked when the store is opened, not again on each call: the connection reads and writes
// through files it holds open, so a folder loosened since can only matter through a file in it
// being replaced, and a store replaced or removed shows here as the last link of ours gone (and a
// replaced key file in the protection keys' own look), which sends the next call back through
// the whole check.
bool StillTrusted(const SharedStore& s, const std::string& dir);

// The database's header against its length: a file cut short is damage even where SQLite
// would read it as a smaller or empty database.
long CheckWhole(const std::string& path);

// A store file that group or others may read is ours to close up; one they may write, or one
// of another user, may already hold what they put there and is refused.
long CheckStoreFile(const std::string& path, const struct stat& st);

} // namespace kestro::platform::posix

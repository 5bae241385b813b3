// What went wrong with the store, kept in the shared state for LastStoreFault: the kind, the
// registry error it gives, the file or folder at fault and the system's or SQLite's own words.
#pragma once

#include "kestro/platform/store_fault.h"
#include "user_dir.h"

#include <sqlite3.h>

#include <string>
#include <sys/stat.h>

namespace kestro::platform::posix {

void Record(StoreFaultKind kind, long error, const std::string& path, const std::string& detail,
            const struct stat* st);

// The registry error for a kind of fault; otherwise when the kind has none of its own.
long ErrorOf(StoreFaultKind kind, long otherwise);

StoreFaultKind KindOfErrno(int error);

// Records a failure of an SQLite call on db (or of opening path) and returns its error.
long RecordSqlite(sqlite3* db, int rc, long otherwise, const std::string& path);

// Records a folder that failed its check and returns its error.
long RecordProblem(DirStatus status, const PathProblem& problem);

} // namespace kestro::platform::posix

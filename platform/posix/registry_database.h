// The store's database file: found where the environment names it, checked, made when it is
// missing and opened into the shared connection.
#pragma once

#include "registry_shared.h"

namespace kestro::platform::posix {

// Brings the shared connection to the store the environment names now. Sets db (null when
// there is no store and create is false) or returns the error.
long Attach(SharedStore& s, bool create, sqlite3*& db);

} // namespace kestro::platform::posix

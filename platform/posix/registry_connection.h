// The connection to the per-user registry database, shared by the threads of a process and
// never carried across fork.
#pragma once

#include <mutex>
#include <sqlite3.h>

namespace kestro::platform::posix {

// Holds the process's registry lock for as long as it lives; db() is valid while it does.
class RegistrySession {
  public:
    // With create, a missing database (and its directory) is made; without it, a missing
    // database leaves db() null and status() kErrorSuccess: there is nothing to read.
    explicit RegistrySession(bool create);
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;

    long status() const { return status_; }
    sqlite3* db() const { return db_; }

  private:
    std::unique_lock<std::mutex> lock_;
    long status_;
    sqlite3* db_ = nullptr;
};

// Maps an SQLite result to the registry's error numbers.
long RegistryErrorOf(int sqliteResult, long otherwise);

// Ids of the two roots; both rows exist in every database.
inline constexpr sqlite3_int64 kCurrentUserId = 1;
inline constexpr sqlite3_int64 kClassesRootId = 2;

} // namespace kestro::platform::posix

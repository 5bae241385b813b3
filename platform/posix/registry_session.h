// One registry call's hold on the store, and the transactions that a call or a group of calls
// runs on the shared connection.
#pragma once

#include "registry_key_cache.h"
#include "registry_statements.h"

#include <sqlite3.h>

namespace kestro::platform::posix {

struct Local;
struct SharedStore;

// One registry call's hold on the store: the process's registry lock and a transaction (its
// own, or the thread's open group). Db() is valid while it lives.
class RegistrySession {
  public:
    // With create, a missing database (and its directory) is made; without it, a missing
    // database leaves Db() null and Status() kErrorSuccess: there is nothing to read. A write
    // session takes the write lock at once. Without a transaction (outside a group) each
    // statement is a read transaction of its own, and key ids the cache holds are to be trusted
    // only once DataChanged() has said no with the first statement under way.
    RegistrySession(bool create, bool write, bool transaction = true);
    ~RegistrySession();
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;

    long Status() const { return status_; }
    sqlite3* Db() const { return db_; }
    bool Joined() const { return joined_; }
    KeyCache& Keys();

    // Whether the store changed since the key ids were cached, as of the read transaction last
    // begun; when it did, the cache is emptied.
    bool DataChanged();

    // The statement, ready to bind; not Ok() when it cannot be prepared (the fault is recorded
    // and the error is in PrepareError()).
    Statement Get(Sql which);
    long PrepareError() const { return prepareError_; }

    // Records a failed SQLite call (with SQLite's own words) and returns the registry error.
    long Fail(int sqliteResult, long otherwise);

    // Ends the call with its result: a write of its own commits when result is success and is
    // rolled back otherwise. Returns result, or the error of the commit.
    long Finish(long result);

  private:
    bool locked_ = false;
    bool joined_ = false;
    bool write_ = false;
    bool open_ = false; // an own transaction is open
    long status_ = 0;
    long prepareError_ = 0;
    sqlite3* db_ = nullptr;
};

// Begins a read or write transaction on db for a call or a group; on failure nothing is left
// open and the SQLite result is returned.
int StartTransaction(Local& local, sqlite3* db, bool write);

// Rolls back what is still open on db (after a commit, nothing is). A write rolled back may have
// taken key ids the caches hold: it is counted, and every copy drops its ids at its next look.
void EndTransaction(SharedStore& s, Local& local, sqlite3* db, bool write);

} // namespace kestro::platform::posix

// The connection to the per-user registry database: one per process, shared by the threads of
// the process and by every copy of this code loaded into it (the host's class lookup and the
// agent library each carry one), never carried across fork. Statements are prepared once per
// connection and key paths resolved once while the database stays unchanged.
//
// The state that every copy shares, and what each copy keeps of it for itself.
#pragma once

#include "registry_key_cache.h"
#include "registry_statements.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/types.h>

namespace kestro::platform::posix {

inline constexpr int kBusyTimeoutMs = 5000;

struct FaultRecord {
    int kind;
    long error;
    int hasMode;
    unsigned mode;
    unsigned owner;
    char path[1024];
    char detail[512];
};

// The state every copy of this code in the process shares. Plain data only: copies built
// apart agree on it through layout, and it outlives any copy that is unloaded.
struct SharedStore {
    std::uint32_t layout;
    pthread_mutex_t mutex; // recursive: a group holds it while its calls take it again
    sqlite3* db;
    pid_t pid;
    dev_t device;
    ino_t inode;
    std::uint64_t generation; // counts connections opened, so copies drop stale statements
    std::uint64_t rollbacks;  // a rolled-back write may have taken key ids the cache holds
    int groupDepth;
    int groupWrite;
    long groupError;
    char path[1024];
    char verifiedDir[1024]; // the folder whose folders above were last found trusted
    FaultRecord fault;
    const char* sqliteSource; // which SQLite library db belongs to
    // The file as opened, looked at again by descriptor on each call: cheaper than walking its
    // path, and a file renamed over ours shows as our file's last link gone.
    int fileFd;
    uid_t owner;        // the user the store was opened for
    const void* opener; // the copy that opened the connection, which closes it when unloaded
};

inline constexpr std::uint32_t kLayout = 0x4b520003;

// The process's shared state: the host's when it offers one this copy can use, else this copy's.
SharedStore& Shared();

// What this copy of the code keeps for the shared connection.
struct Local {
    sqlite3* db = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t rollbacks = 0;
    unsigned dataVersion = 0;
    bool inOwnGroup = false; // this copy began the open group and synchronized at its start
    sqlite3_stmt* statements[static_cast<int>(Sql::Count)] = {};
    KeyCache keys;

    void Forget() {
        // Statements of a connection that went away (or of the parent before a fork) are only
        // released; each holds its own connection's memory alive until then.
        for (auto*& st : statements) {
            sqlite3_finalize(st);
            st = nullptr;
        }
        keys.Clear();
        db = nullptr;
    }
    ~Local();
};

Local& TheLocal();

// Sets up, once per copy, the closing of the connection at unload or exit and the lock's
// handling across fork.
void EnsureCloser();

void ForgetDescriptors(SharedStore& s);
void DropConnection(SharedStore& s);

// Makes this copy's statements and key ids match the shared connection and its data.
void Synchronize(SharedStore& s, Local& local, sqlite3* db);

void CopyText(char* to, std::size_t capacity, const std::string& text);

} // namespace kestro::platform::posix

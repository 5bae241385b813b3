#include "registry_shared.h"

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

// A host program that links this code offers its store to the libraries it loads by exporting
// this one symbol; the agent library finds it there and uses the same connection.
extern "C" {
kestro::platform::posix::SharedStore kestro_registry_store_v1 = {
    kestro::platform::posix::kLayout,
    PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP,
    nullptr,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    {},
    {},
    {},
    nullptr,
    -1,
    0,
    nullptr};
}

namespace kestro::platform::posix {
namespace {

SharedStore* FindShared() {
    // The process's own copy when the host offers it; else this copy's.
    auto* offered = static_cast<SharedStore*>(dlsym(RTLD_DEFAULT, "kestro_registry_store_v1"));
    if (offered && offered->layout == kLayout &&
        (offered->sqliteSource == nullptr || offered->sqliteSource == sqlite3_sourceid()))
        return offered;
    return &kestro_registry_store_v1;
}

void ResetMutexInChild() {
    SharedStore& s = Shared();
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&s.mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // A group open in the parent's thread does not exist here, and the connection is the
    // parent's: it is forgotten, not closed.
    s.groupDepth = 0;
    TheLocal().inOwnGroup = false;
    s.db = nullptr;
    s.path[0] = '\0';
    s.verifiedDir[0] = '\0';
    ++s.generation;
    ForgetDescriptors(s);
}

// Closes the shared connection at unload or exit when this copy owns it. A connection inherited
// through fork belongs to the parent: closing it here could checkpoint or remove the parent's
// write-ahead log, so the child only forgets it.
struct Closer {
    Closer() {
        // A fork while another thread is inside the store would leave the child's lock held
        // forever; holding it across fork keeps the child's copy free.
        // The child's only thread has a new id, which a recursive mutex would not take as its
        // owner's: it starts over with a free one instead.
        pthread_atfork([] { pthread_mutex_lock(&Shared().mutex); },
                       [] { pthread_mutex_unlock(&Shared().mutex); }, ResetMutexInChild);
    }
    ~Closer() {
        SharedStore& s = Shared();
        if (&s != &kestro_registry_store_v1)
            return;
        pthread_mutex_lock(&s.mutex);
        if (s.db && s.pid == getpid())
            sqlite3_close_v2(s.db);
        s.db = nullptr;
        pthread_mutex_unlock(&s.mutex);
    }
};

} // namespace

SharedStore& Shared() {
    static SharedStore* const shared = [] {
        SharedStore* s = FindShared();
        pthread_mutex_lock(&s->mutex);
        if (!s->sqliteSource)
            s->sqliteSource = sqlite3_sourceid();
        pthread_mutex_unlock(&s->mutex);
        return s;
    }();
    return *shared;
}

void CopyText(char* to, std::size_t capacity, const std::string& text) {
    std::snprintf(to, capacity, "%s", text.c_str());
}

Local& TheLocal() {
    static Local local;
    return local;
}

void ForgetDescriptors(SharedStore& s) {
    if (s.fileFd >= 0)
        close(s.fileFd);
    s.fileFd = -1;
}

void EnsureCloser() {
    static Closer closer;
}

void DropConnection(SharedStore& s) {
    // This copy's statements go first, or the connection would linger, its files open and its
    // shared lock on the log index held, until they were released.
    if (s.db && TheLocal().db == s.db)
        TheLocal().Forget();
    if (s.db)
        sqlite3_close_v2(s.db);
    s.db = nullptr;
    s.path[0] = '\0';
    ++s.generation;
    ForgetDescriptors(s);
}

Local::~Local() {
    SharedStore& s = Shared();
    pthread_mutex_lock(&s.mutex);
    if (s.pid == getpid()) {
        Forget();
        // A library unloaded from a host takes the connection it opened with it; the host's
        // next call opens its own.
        if (s.opener == this)
            DropConnection(s);
    }
    pthread_mutex_unlock(&s.mutex);
}

void Synchronize(SharedStore& s, Local& local, sqlite3* db) {
    if (local.db != db || local.generation != s.generation) {
        local.Forget();
        local.db = db;
        local.generation = s.generation;
    }
    unsigned version = 0;
    if (db)
        sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    if (version != local.dataVersion || local.rollbacks != s.rollbacks) {
        local.keys.Clear();
        local.dataVersion = version;
        local.rollbacks = s.rollbacks;
    }
}

} // namespace kestro::platform::posix

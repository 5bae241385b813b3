// What went wrong with the per-user store behind the registry, for messages: which file, and
// why, in words a user can act on. On Windows the registry is the system's and nothing is
// recorded here.
#pragma once

#include <string>

namespace kestro::platform {

enum class StoreFaultKind {
    None,
    Damaged,          // the file is not a database, or not a whole one
    PermissionDenied, // a file or folder of the store is not ours to use, or too open
    ReadOnly,         // the store's folder or file system does not take writes
    DiskFull,         // no room left to write
    Locked,           // another process held the store past the busy time
    Other,
};

struct StoreFault {
    StoreFaultKind kind = StoreFaultKind::None;
    long error = 0;     // the registry error the call returned
    std::string path;   // the file or folder concerned
    std::string detail; // SQLite's own words, or the system's
    bool hasMode = false;
    unsigned mode = 0;  // permission bits of path, when known
    unsigned owner = 0; // its owner's user id, when known
};

// The last fault any registry call of this process met since ClearStoreFault.
StoreFault LastStoreFault();
void ClearStoreFault();

// The store's database file (it need not exist yet); empty where the registry is the system's.
std::string StoreFilePath();

// "damaged", "permission denied", ... for kind.
inline const char* StoreFaultName(StoreFaultKind kind) {
    switch (kind) {
    case StoreFaultKind::None:
        return "none";
    case StoreFaultKind::Damaged:
        return "damaged";
    case StoreFaultKind::PermissionDenied:
        return "permission denied";
    case StoreFaultKind::ReadOnly:
        return "read-only";
    case StoreFaultKind::DiskFull:
        return "disk full";
    case StoreFaultKind::Locked:
        return "locked";
    case StoreFaultKind::Other:
        break;
    }
    return "store error";
}

} // namespace kestro::platform

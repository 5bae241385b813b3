// Groups the registry calls one method makes so that they commit together. On the per-user
// database every call of this thread between begin and end joins one transaction: a write group
// commits all its changes at once or none of them, a read group sees one state of the store.
// The Windows registry has no transactions: there a group is empty and each call takes effect
// on its own, in the order made.
#pragma once

#include "kestro/platform/registry.h"

namespace kestro::platform {

// Opens the group (a write group also makes the store when it is missing); groups do not nest
// across threads and are not entered twice. The registry error when the store cannot be used.
long RegistryBeginGroup(bool write);
// Ends the group: commit applies a write group's changes (the error of any call in it, or of
// the commit, is returned and nothing is applied then); otherwise they are dropped.
long RegistryEndGroup(bool commit);

// A group for one scope: dropped unless committed.
class RegistryGroup {
  public:
    explicit RegistryGroup(bool write) : status_(RegistryBeginGroup(write)) {}
    ~RegistryGroup() {
        if (status_ == kErrorSuccess && !ended_)
            RegistryEndGroup(false);
    }
    RegistryGroup(const RegistryGroup&) = delete;
    RegistryGroup& operator=(const RegistryGroup&) = delete;

    // kErrorSuccess when the group is open.
    long status() const { return status_; }
    long Commit() {
        if (status_ != kErrorSuccess || ended_)
            return status_;
        ended_ = true;
        return RegistryEndGroup(true);
    }

  private:
    long status_;
    bool ended_ = false;
};

} // namespace kestro::platform

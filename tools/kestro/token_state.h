// The state of the token store, told by which of the values SharedKey, EnvInfo and VMData are
// present under Software\Kestro. Only their presence is read, never their content.
#pragma once

#include <string>

namespace kestro::cli {

struct StoreState {
    bool sharedKey = false;
    bool envInfo = false;
    bool vmData = false;

    // "empty", "registered" (a seed waiting to be sealed), "protected" (sealed under a PIN),
    // "re-registered" (a new seed beside an older sealed record) or "incomplete".
    std::string Name() const;
    // A newer registration's seed beside the sealed record of an older one. SetPIN removes the
    // seed in the same write that stores the sealed record, so a seed beside a sealed record
    // was stored by a registration after sealing: the server now holds that seed, and the
    // sealed record (which the agent still answers FetchPasscode from) makes passcodes it
    // refuses. The one other way there, a SetPIN of an older version cut off before it removed
    // the seed, is put right the same way: set-pin seals the seed that is there.
    bool Reregistered() const { return sharedKey && envInfo && vmData; }
    // What to do next; empty when the token is ready for passcodes.
    std::string Hint() const;
};

StoreState ReadStoreState();

} // namespace kestro::cli

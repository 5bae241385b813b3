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
    // What to do next; empty when the token is ready for passcodes.
    std::string Hint() const;
};

StoreState ReadStoreState();

} // namespace kestro::cli

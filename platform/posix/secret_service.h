// The data-protection key in the desktop keyring: the Secret Service on the session bus (GNOME
// Keyring, KWallet, KeePassXC), reached through libsecret, which is loaded at run time so that a
// host without a desktop session never pulls in GLib. One item per per-user directory, so that
// two homes of one account (and the tests' temporary ones) never share a key.
#pragma once

#include <cstddef>
#include <string>

namespace kestro::platform::posix {

inline constexpr std::size_t kSecretServiceKeyBytes = 32;

enum class KeyringAnswer {
    Found,       // the item is there and holds a key
    Absent,      // the service answered: no such item
    Unreachable, // no session bus, no libsecret, or the service did not answer
};

// Whether a session bus is configured for this process. Without one nothing is loaded or
// started: asking libsecret anyway could launch a bus of its own.
bool SessionBusConfigured();

KeyringAnswer LookupKeyringKey(const std::string& userDir,
                               unsigned char (&key)[kSecretServiceKeyBytes]);
// Stores (or replaces) the key; false when the service refused or did not answer.
bool StoreKeyringKey(const std::string& userDir,
                     const unsigned char (&key)[kSecretServiceKeyBytes]);
// Removes the item; true when it is gone afterwards (also when it was never there).
bool ClearKeyringKey(const std::string& userDir);

} // namespace kestro::platform::posix

// Per-user data protection: what one user protects on one machine only that user on that
// machine can turn back. Windows: CryptProtectData. Elsewhere: AES-GCM under a per-user key.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestro::platform {

// Protects len bytes; out is replaced by the protected form. False when protection failed.
bool ProtectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out);

// Turns a protected form back; out is replaced by the data. False (out empty) when the form
// does not open: damaged, another user's or another machine's, or not a protected form at all.
bool UnprotectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out);

// Where the per-user key behind ProtectData is kept.
enum class ProtectionKeyPlace {
    None,          // no key yet: the first ProtectData makes one
    KeyFile,       // the 0600 key file in the per-user directory
    SecretService, // the desktop keyring on the session bus
    System,        // the operating system's own (Windows data protection)
};

struct ProtectionKeyState {
    ProtectionKeyPlace inUse = ProtectionKeyPlace::None; // what new forms are sealed under
    bool keyFile = false;                                // a key file is there
    bool secretService = false;          // the keyring holds a key for this directory
    bool secretServiceReachable = false; // a Secret Service answered on the session bus
    bool keptInSecretService = false;    // the key was moved to (or made in) the keyring
    std::string keyFilePath;             // empty on Windows
};

// What is where, without making anything.
ProtectionKeyState DescribeProtectionKey();

// Moves the key to KeyFile or SecretService: stores it there, checks it reads back, then removes
// it from the other place. Every form sealed before keeps opening. False, with why, when there
// is no key to move, the target is not reachable or already holds another key; nothing is lost
// then.
bool MoveProtectionKey(ProtectionKeyPlace to, std::string& why);

} // namespace kestro::platform

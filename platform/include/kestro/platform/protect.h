// Per-user data protection: what one user protects on one machine only that user on that
// machine can turn back. Windows: CryptProtectData. Elsewhere: AES-GCM under a per-user key.
#pragma once

#include <cstddef>
#include <vector>

namespace kestro::platform {

// Protects len bytes; out is replaced by the protected form. False when protection failed.
bool ProtectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out);

// Turns a protected form back; out is replaced by the data. False (out empty) when the form
// does not open: damaged, another user's or another machine's, or not a protected form at all.
bool UnprotectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out);

} // namespace kestro::platform

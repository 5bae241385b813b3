// The server key that seals seeds at rest (AES-256-GCM), kept outside the database: a 0600 key
// file, by default beside the database, or a systemd credential.
#pragma once

#include "store/user_store.h"

#include <kestro/common/secret.h>

#include <cstdint>
#include <optional>
#include <string>

namespace otpd {

constexpr std::size_t kServerKeySize = 32;
// The credential name a systemd unit passes the key under (LoadCredential=).
constexpr const char* kCredentialName = "kestro-otpd.key";

struct ServerKey {
    kestro::SecretBytes<kServerKeySize> bytes;

    ServerKey() = default;
    ServerKey(const ServerKey&) = delete;
    ServerKey& operator=(const ServerKey&) = delete;
};

struct KeyLocation {
    std::string path;
    bool credential = false; // given by the service manager: read only, never created
};

// --key-file when given, else $CREDENTIALS_DIRECTORY/kestro-otpd.key when that exists, else
// DB.key beside the database.
KeyLocation key_location(const std::string& db_path, const std::optional<std::string>& key_file);

// The key file holds the 32 key bytes, raw or as 64 hex digits and a newline. A key file that
// others may read is refused.
bool read_server_key(const KeyLocation& location, ServerKey& out, std::string& error);

// A fresh random key in a new 0600 file; fails if the file exists.
bool create_server_key(const KeyLocation& location, ServerKey& out, std::string& error);

// A value the database keeps to recognise its key: HMAC-SHA256 of a fixed label.
Bytes key_check_value(const ServerKey& key);

// version 1 | 12-byte nonce | sealed seed | 16-byte tag; the user name is authenticated with
// it, so a sealed seed copied to another user's row does not open.
std::optional<Bytes> seal_seed(const ServerKey& key, const std::string& user, const Seed& seed);
bool unseal_seed(const ServerKey& key, const std::string& user, const Bytes& sealed, Seed& out);

} // namespace otpd

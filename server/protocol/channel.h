// The secure channel: AES-128-CBC with PKCS#7 padding under the session key and IV.
#pragma once

#include "protocol/key_agreement.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace otpd {

// 16 * (size / 16 + 1) bytes.
std::optional<std::vector<std::uint8_t>>
channel_encrypt(const SessionKey& session, const std::uint8_t* plain, std::size_t size);

// Nothing for a length that is not a positive multiple of 16 or for bad padding. The caller
// wipes the returned plaintext.
std::optional<std::vector<std::uint8_t>>
channel_decrypt(const SessionKey& session, const std::uint8_t* cipher, std::size_t size);

} // namespace otpd

// Authorization codes are login secrets: the database keeps only a salted, stretched hash.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace otpd {

constexpr std::size_t kAuthSaltSize = 16;
constexpr std::size_t kAuthHashSize = 32;
constexpr int kAuthIterations = 100000;

struct AuthCodeHash {
    std::array<std::uint8_t, kAuthSaltSize> salt{};
    std::array<std::uint8_t, kAuthHashSize> hash{};
    int iterations = kAuthIterations;
};

// A fresh random salt and the PBKDF2-HMAC-SHA256 of the code under it. False when the random
// source or the hash fails.
bool hash_auth_code(std::string_view code, AuthCodeHash& out);

// Hashes `code` with the stored salt and compares in constant time.
bool auth_code_matches(std::string_view code, const AuthCodeHash& stored);

} // namespace otpd

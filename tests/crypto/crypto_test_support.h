// Helpers shared by the crypto tests: hex, deterministic random bytes, OpenSSL as the second
// implementation and the public vectors' directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestro::test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* p, size_t n);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

// Fixed seeds: a failure reproduces.
class RandomBytes {
  public:
    explicit RandomBytes(uint32_t seed) : gen_(seed) {}
    Bytes bytes(size_t n);
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen_); }

  private:
    std::mt19937 gen_;
};

// OpenSSL one-shot operations (the independent implementation).
Bytes openssl_sha1(const Bytes& in);
Bytes openssl_hmac_sha1(const Bytes& key, const Bytes& msg);
// AES-128-CBC with PKCS #7 padding; nullopt when OpenSSL refuses the padding.
Bytes openssl_aes_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain);
std::optional<Bytes> openssl_aes_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ct);
// AES-128-CBC over whole blocks, no padding at all.
Bytes openssl_aes_cbc_raw(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt);

// The public vectors, kept in the tree (tests/data, with their licence).
std::filesystem::path testdata_dir();

} // namespace kestro::test

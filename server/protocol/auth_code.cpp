/*
 * Turns an authorization code into a salted PBKDF2 hash and later checks a code against such a
 * hash. Both paths share one derivation, so the same code, salt and iteration count give the same
 * bytes.
 */
#include "protocol/auth_code.h"

#include <kestro/common/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace otpd {

namespace {

bool derive(std::string_view code, const std::uint8_t* salt, int iterations, std::uint8_t* out) {
    return PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt, kAuthSaltSize,
                             iterations, EVP_sha256(), kAuthHashSize, out) == 1;
}

} // namespace

bool hash_auth_code(std::string_view code, AuthCodeHash& out) {
    out.iterations = kAuthIterations;
    if (RAND_bytes(out.salt.data(), kAuthSaltSize) != 1) {
        return false;
    }
    return derive(code, out.salt.data(), out.iterations, out.hash.data());
}

bool auth_code_matches(std::string_view code, const AuthCodeHash& stored) {
    // The count stored with the hash is used, not kAuthIterations, so a hash made with another
    // count still matches.
    if (stored.iterations < 1) {
        return false;
    }
    kestro::SecretBytes<kAuthHashSize> candidate;
    return derive(code, stored.salt.data(), stored.iterations, candidate.data()) &&
           CRYPTO_memcmp(candidate.data(), stored.hash.data(), kAuthHashSize) == 0;
}

} // namespace otpd

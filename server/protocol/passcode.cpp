#include "protocol/passcode.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

namespace otpd {

namespace {

void counter_bytes(std::uint32_t counter, std::uint8_t out[4]) {
    out[0] = static_cast<std::uint8_t>(counter >> 24);
    out[1] = static_cast<std::uint8_t>(counter >> 16);
    out[2] = static_cast<std::uint8_t>(counter >> 8);
    out[3] = static_cast<std::uint8_t>(counter);
}

// Dynamic truncation of an HMAC-SHA1 digest to `digits` decimal digits, written to `code`.
void truncate_digest(const std::uint8_t digest[20], int digits, std::uint8_t* code) {
    unsigned offset = digest[19] & 0x0f;
    std::uint32_t value =
        (std::uint32_t{digest[offset]} & 0x7f) << 24 | std::uint32_t{digest[offset + 1]} << 16 |
        std::uint32_t{digest[offset + 2]} << 8 | std::uint32_t{digest[offset + 3]};
    for (int i = digits - 1; i >= 0; --i) {
        code[i] = static_cast<std::uint8_t>('0' + value % 10);
        value /= 10;
    }
}

// Fetched once: fetching the implementation again for every HMAC cost more than the HMAC.
EVP_MAC* hmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// An HMAC-SHA1 context with no key, made once per thread: setting the digest by name looks
// SHA1 up in the provider tables, which cost more per verify than the HMACs themselves, while
// duplicating a context that already holds its digest only copies it.
struct UnkeyedHmac {
    UnkeyedHmac() {
        if (hmac() == nullptr) {
            return;
        }
        char digest_name[] = "SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
            OSSL_PARAM_construct_end()};
        ctx = EVP_MAC_CTX_new(hmac());
        if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~UnkeyedHmac() { EVP_MAC_CTX_free(ctx); }
    UnkeyedHmac(const UnkeyedHmac&) = delete;
    UnkeyedHmac& operator=(const UnkeyedHmac&) = delete;
    EVP_MAC_CTX* ctx = nullptr;
};

EVP_MAC_CTX* new_hmac_sha1() {
    thread_local UnkeyedHmac unkeyed;
    return unkeyed.ctx == nullptr ? nullptr : EVP_MAC_CTX_dup(unkeyed.ctx);
}

} // namespace

std::int32_t passcode_counter(std::int64_t unix_seconds, int step_seconds) {
    auto elapsed = static_cast<std::int32_t>(unix_seconds - kPasscodeEpoch);
    return elapsed / step_seconds;
}

PasscodeCheck::PasscodeCheck(const Seed& seed, int digits, const std::string& passcode)
    : digits_(digits), passcode_(passcode) {
    // A passcode of another length matches no counter: no key needed.
    if (passcode.size() != static_cast<std::size_t>(digits) || digits < 1 || digits > 10) {
        return;
    }
    keyed_ = new_hmac_sha1();
    if (keyed_ != nullptr && EVP_MAC_init(keyed_, seed.data(), seed.size(), nullptr) != 1) {
        EVP_MAC_CTX_free(keyed_);
        keyed_ = nullptr;
    }
}

PasscodeCheck::~PasscodeCheck() {
    // Freeing the context wipes the key's pads with it.
    EVP_MAC_CTX_free(keyed_);
}

bool PasscodeCheck::matches(std::int64_t counter) {
    if (keyed_ == nullptr) {
        return false;
    }
    std::uint8_t message[4];
    // The token hands its signed counter to the generator as 32 unsigned bits.
    counter_bytes(static_cast<std::uint32_t>(counter), message);
    kestro::SecretBytes<EVP_MAX_MD_SIZE> digest;
    std::size_t digest_size = 0;
    // Initialising without a key starts again from the key already set.
    if (EVP_MAC_init(keyed_, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(keyed_, message, sizeof message) != 1 ||
        EVP_MAC_final(keyed_, digest.data(), &digest_size, digest.size()) != 1 ||
        digest_size != 20) {
        return false;
    }
    kestro::SecretBytes<10> expected;
    truncate_digest(digest.data(), digits_, expected.data());
    return CRYPTO_memcmp(expected.data(), passcode_.data(), static_cast<std::size_t>(digits_)) == 0;
}

} // namespace otpd

/*
 * Computes passcodes as HOTP does, from an HMAC-SHA1 over a time step counter, and compares them
 * in constant time. The counter is hashed as four big-endian bytes where standard HOTP uses eight,
 * so a stock library gives other codes for the same seed.
 */
#include "passcode.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace otpd {

std::int32_t passcode_counter(std::int64_t unix_seconds, int step_seconds) {
    auto elapsed = static_cast<std::int32_t>(unix_seconds - kPasscodeEpoch);
    // With 30-second steps, 95 seconds after the epoch gives counter 3. step_seconds must not be
    // 0.
    return elapsed / step_seconds;
}

std::string make_passcode(const Seed& seed, std::uint32_t counter, int digits) {
    std::uint8_t message[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), message, sizeof message,
             digest, &digest_size) == nullptr ||
        digest_size != 20) {
        return {};
    }
    // The low four bits of the last byte choose where to read: 0x5a gives offset 10, so bytes 10
    // to 13. The highest offset, 15, ends at byte 18 of 0 to 19.
    unsigned offset = digest[19] & 0x0f;
    std::uint32_t value =
        (std::uint32_t{digest[offset]} & 0x7f) << 24 | std::uint32_t{digest[offset + 1]} << 16 |
        std::uint32_t{digest[offset + 2]} << 8 | std::uint32_t{digest[offset + 3]};
    OPENSSL_cleanse(digest, sizeof digest);
    std::string code(static_cast<std::size_t>(digits), '0');
    // Fills from the right and drops higher digits: 1234 with six digits becomes "001234".
    for (int i = digits - 1; i >= 0; --i) {
        code[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return code;
}

bool passcode_matches(const Seed& seed, int digits, const std::string& passcode,
                      std::int64_t counter) {
    if (passcode.size() != static_cast<std::size_t>(digits)) {
        return false;
    }
    // The token hands its signed counter to the generator as 32 unsigned bits.
    std::string expected = make_passcode(seed, static_cast<std::uint32_t>(counter), digits);
    // An empty code from a failed HMAC is caught by the size test, which also keeps the comparison
    // within both strings.
    bool same = expected.size() == passcode.size() &&
                CRYPTO_memcmp(expected.data(), passcode.data(), passcode.size()) == 0;
    OPENSSL_cleanse(expected.data(), expected.size());
    return same;
}

} // namespace otpd

/*
 * gen_otp: HMAC-SHA1 over the 4-byte big-endian counter, RFC 4226 dynamic truncation, reduced to
 * 6, 7 or 8 digits. Built into both libraries; KESTRO_CRYPT_LEGACY_OTP selects the earlier
 * library's answer to an unsupported digit count ("000000" instead of the 6-digit code).
 */
#include "hmac_sha1.h"
#include "kestro/kestro_crypt.h"
#include "otp_digits.h"
#include "secure_wipe.h"

int32_t gen_otp(char* code, int32_t digits, uint32_t counter, const unsigned char* seed) {
    uint8_t msg[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                      (uint8_t)counter};
    uint8_t mac[KESTRO_SHA1_DIGEST_SIZE];
    int32_t result = 0;
    uint32_t divisor;
    switch (digits) {
    case 6:
        divisor = 1000000u;
        break;
    case 7:
        divisor = 10000000u;
        break;
    case 8:
        divisor = 100000000u;
        break;
    default:
        divisor = 1000000u;
        digits = 6;
        result = 1;
        break;
    }

    hmac_sha1(seed, KESTRO_SEED_SIZE, msg, sizeof msg, mac);
    unsigned offset = mac[19] & 0x0F;
    uint32_t value = ((uint32_t)(mac[offset] & 0x7F) << 24) | ((uint32_t)mac[offset + 1] << 16) |
                     ((uint32_t)mac[offset + 2] << 8) | mac[offset + 3];
#if defined(KESTRO_CRYPT_LEGACY_OTP)
    if (result != 0) {
        value = 0;
    }
#endif
    render_digits(code, value % divisor, digits);
    secure_wipe(mac, sizeof mac);
    secure_wipe(&value, sizeof value);
    secure_wipe(msg, sizeof msg);
    return result;
}

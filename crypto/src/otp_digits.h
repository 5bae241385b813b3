/* Decimal rendering of one-time codes. */
#ifndef KESTRO_CRYPTO_OTP_DIGITS_H
#define KESTRO_CRYPTO_OTP_DIGITS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes value as exactly digits decimal digits, leading zeros kept, and a NUL. A null out
 * writes nothing. */
void render_digits(char* out, uint32_t value, int digits);

#ifdef __cplusplus
}
#endif

#endif

/* The process-wide AES-128-CBC engine: one set-up, then padded data operations on it. */
#ifndef KESTRO_CRYPTO_CIPHER_ENGINE_H
#define KESTRO_CRYPTO_CIPHER_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CIPHER_ENCRYPT = 0, CIPHER_DECRYPT = 1 };

/* Loads direction, key and IV (null IV: all zero). 0, or -4 for a null key, which leaves the
 * engine not ready. */
int32_t cipher_setup(int direction, const uint8_t* key, const uint8_t* iv);
/* 16 * (len / 16 + 1) bytes written; 0 for a null or empty input; -5 when not ready or set up
 * for decryption; -7 when the output size does not fit the result. */
int32_t cipher_encrypt_padded(const uint8_t* in, int32_t len, uint8_t* out);
/* Plaintext length; 0 for a null or empty input; -5 not ready; -6 set up for encryption; -7
 * bad length or invalid padding (every block but the last is then already written). */
int32_t cipher_decrypt_padded(const uint8_t* in, int32_t len, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif

/* HMAC-SHA1 (RFC 2104). */
#ifndef KESTRO_CRYPTO_HMAC_SHA1_H
#define KESTRO_CRYPTO_HMAC_SHA1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 20 bytes to mac; a key over 64 bytes is replaced by its SHA-1. */
void hmac_sha1(const uint8_t* key, uint32_t key_len, const uint8_t* msg, uint32_t msg_len,
               uint8_t mac[20]);

#ifdef __cplusplus
}
#endif

#endif

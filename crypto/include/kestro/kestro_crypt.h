/*
 * Kestro token crypto library: the exported C interface of libKestroCryptDH and libKestroCrypt.
 *
 * All buffers belong to the caller; the library never allocates. Results of 0 or more are
 * success (a byte count, or 0 for nothing to do); negative results are failure codes.
 * The cipher engine and the secure-channel session key are process-wide: callers must not
 * enter the library from two threads at once.
 *
 * libKestroCrypt has the first five exports only; the key agreement and secure channel
 * (dhGen, sChEnc, sChDec) exist in libKestroCryptDH alone.
 */
#ifndef KESTRO_KESTRO_CRYPT_H
#define KESTRO_KESTRO_CRYPT_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KESTRO_CRYPT_BUILDING)
#define KESTRO_CRYPT_API __declspec(dllexport)
#else
#define KESTRO_CRYPT_API __declspec(dllimport)
#endif
#else
#define KESTRO_CRYPT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KESTRO_SHA1_DIGEST_SIZE = 20,
    KESTRO_SEED_SIZE = 20,
    KESTRO_AES_KEY_SIZE = 16,
    KESTRO_AES_IV_SIZE = 16,
    KESTRO_AES_BLOCK_SIZE = 16,
    KESTRO_DH_MAX_PUBLIC_SIZE = 256
};

/* Failure codes of the cipher and key-agreement exports. */
enum {
    KESTRO_DH_BAD_PARAMS = -1,      /* dhGen: the parameter block cannot be parsed */
    KESTRO_DH_BAD_PRIME_SIZE = -2,  /* dhGen: P is shorter than 64 or longer than 256 bytes */
    KESTRO_DH_PUBLIC_FAILED = -3,   /* dhGen: making the public value failed 21 times */
    KESTRO_DH_SECRET_FAILED = -4,   /* dhGen: computing the shared secret failed */
    KESTRO_CIPHER_NO_KEY = -4,      /* engine set-up: no key given (never reaches an export) */
    KESTRO_CIPHER_NOT_READY = -5,   /* engine not ready, or encrypting on a decrypting engine */
    KESTRO_CIPHER_WRONG_DIRECTION = -6, /* decrypting on an encrypting engine */
    KESTRO_CIPHER_BAD_INPUT = -7    /* length not a multiple of 16, or invalid padding */
};

/* SHA-1 of len bytes of in into digest (20 bytes). */
KESTRO_CRYPT_API void mr_sha1_csum(const unsigned char* in, uint32_t len, unsigned char* digest);

/* Derives the PIN key: key (16 bytes) and iv (16 bytes) from len bytes of in. Returns 0. */
KESTRO_CRYPT_API int32_t gen_aes_key(const unsigned char* in, int32_t len, unsigned char* key,
                                     unsigned char* iv);

/* AES-128-CBC with padding. iv may be null (all zero). out holds 16 * (len / 16 + 1) bytes.
 * Returns the bytes written, 0 for a null or empty input, -5 for a null key. */
KESTRO_CRYPT_API int32_t aes_enc(const unsigned char* key, const unsigned char* iv,
                                 const unsigned char* in, int32_t len, unsigned char* out);

/* Inverse of aes_enc; out holds len bytes. Returns the plaintext length, 0 for a null or empty
 * input, -5 for a null key, -7 for a bad length or invalid padding (then every block but the
 * last has already been written). */
KESTRO_CRYPT_API int32_t aes_dec(const unsigned char* key, const unsigned char* iv,
                                 const unsigned char* in, int32_t len, unsigned char* out);

/* Writes the one-time code for counter under the 20-byte seed as digits ASCII digits and a NUL.
 * Returns 0 for 6, 7 or 8 digits; 1 (and a 6-digit code) for any other count. */
KESTRO_CRYPT_API int32_t gen_otp(char* code, int32_t digits, uint32_t counter,
                                 const unsigned char* seed);

/* Token half of the Diffie-Hellman exchange: reads the server's P, G and GY from params, writes
 * the public value (as many bytes as P, at most 256) and keeps the session key and IV.
 * Returns the public value's length, or -1 to -4. */
KESTRO_CRYPT_API int32_t dhGen(const unsigned char* params, int32_t len, unsigned char* pub);

/* aes_enc / aes_dec under the session key and IV of the last successful dhGen. */
KESTRO_CRYPT_API int32_t sChEnc(const unsigned char* in, int32_t len, unsigned char* out);
KESTRO_CRYPT_API int32_t sChDec(const unsigned char* in, int32_t len, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif

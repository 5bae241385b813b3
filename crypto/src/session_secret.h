/* The secret buffer of the secure channel: the last Diffie-Hellman shared secret. */
#ifndef KESTRO_CRYPTO_SESSION_SECRET_H
#define KESTRO_CRYPTO_SESSION_SECRET_H

#include <stddef.h>
#include <stdint.h>

enum { SESSION_SECRET_SIZE = 256 };

/* Replaces the secret with len bytes (len <= 256); the rest of the buffer is cleared. */
void session_secret_store(const uint8_t* secret, size_t len);

#endif

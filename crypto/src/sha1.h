/* SHA-1 (FIPS 180-4): a streaming context over a pluggable block compression. */
#ifndef KESTRO_CRYPTO_SHA1_H
#define KESTRO_CRYPTO_SHA1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SHA1_BLOCK_SIZE = 64, SHA1_DIGEST_SIZE = 20 };

typedef struct sha1_ctx {
    uint64_t bit_count;
    uint32_t h[5];
    uint8_t block[SHA1_BLOCK_SIZE];
} sha1_ctx;

void sha1_start(sha1_ctx* ctx);
void sha1_add(sha1_ctx* ctx, const uint8_t* data, size_t len);
/* Writes the digest and wipes the context. */
void sha1_finish(sha1_ctx* ctx, uint8_t digest[SHA1_DIGEST_SIZE]);

/* Compresses nblocks whole 64-byte blocks into h, on the path chosen for this process. */
void sha1_compress(uint32_t h[5], const uint8_t* blocks, size_t nblocks);
/* The portable, table-free compression; always available. */
void sha1_compress_portable(uint32_t h[5], const uint8_t* blocks, size_t nblocks);

/* x86-64 SHA-NI; only to be called when the processor has it. */
void sha1_compress_ni(uint32_t h[5], const uint8_t* blocks, size_t nblocks);

#ifdef __cplusplus
}
#endif

#endif

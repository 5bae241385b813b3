/*
 * Hashes one buffer in a single call through a stack-held SHA-1 context.
 */
#include "kestro/kestro_crypt.h"
#include "sha1.h"

void mr_sha1_csum(const unsigned char* in, uint32_t len, unsigned char* digest) {
    sha1_ctx ctx;
    sha1_start(&ctx);
    sha1_add(&ctx, in, len);
    sha1_finish(&ctx, digest);
}

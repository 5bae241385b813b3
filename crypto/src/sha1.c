/*
 * Hashes a message that arrives in pieces, holding back only an incomplete block between calls.
 * Call sha1_start, then sha1_add as often as needed, then sha1_finish, which pads the message and
 * wipes the context, so reuse needs a new sha1_start. How full the block buffer is follows from
 * bit_count alone.
 */
#include "sha1.h"

#include <string.h>

#include "secure_wipe.h"

void sha1_start(sha1_ctx* ctx) {
    ctx->bit_count = 0;
    ctx->h[0] = 0x67452301u;
    ctx->h[1] = 0xEFCDAB89u;
    ctx->h[2] = 0x98BADCFEu;
    ctx->h[3] = 0x10325476u;
    ctx->h[4] = 0xC3D2E1F0u;
}

void sha1_add(sha1_ctx* ctx, const uint8_t* data, size_t len) {
    if (len == 0) {
        return;
    }
    size_t used = (size_t)((ctx->bit_count >> 3) & (SHA1_BLOCK_SIZE - 1));
    ctx->bit_count += (uint64_t)len << 3;
    if (used != 0) {
        size_t take = SHA1_BLOCK_SIZE - used;
        if (take > len) {
            take = len;
        }
        memcpy(ctx->block + used, data, take);
        data += take;
        len -= take;
        if (used + take < SHA1_BLOCK_SIZE) {
            return;
        }
        sha1_compress(ctx->h, ctx->block, 1);
    }
    /* Whole blocks are compressed straight from the caller's data, without a copy through
       ctx->block. */
    if (len >= SHA1_BLOCK_SIZE) {
        size_t whole = len / SHA1_BLOCK_SIZE;
        sha1_compress(ctx->h, data, whole);
        data += whole * SHA1_BLOCK_SIZE;
        len -= whole * SHA1_BLOCK_SIZE;
    }
    if (len != 0) {
        memcpy(ctx->block, data, len);
    }
}

void sha1_finish(sha1_ctx* ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
    uint64_t bits = ctx->bit_count;
    size_t used = (size_t)((bits >> 3) & (SHA1_BLOCK_SIZE - 1));
    ctx->block[used++] = 0x80;
    /* The bit length takes the last 8 bytes: after 55 buffered bytes used is 56 and it still fits,
       after 56 it is 57 and a further block is needed. */
    if (used > SHA1_BLOCK_SIZE - 8) {
        memset(ctx->block + used, 0, SHA1_BLOCK_SIZE - used);
        sha1_compress(ctx->h, ctx->block, 1);
        used = 0;
    }
    memset(ctx->block + used, 0, SHA1_BLOCK_SIZE - 8 - used);
    for (int i = 0; i < 8; i++) {
        ctx->block[SHA1_BLOCK_SIZE - 1 - i] = (uint8_t)(bits >> (8 * i));
    }
    sha1_compress(ctx->h, ctx->block, 1);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(ctx->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(ctx->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(ctx->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)ctx->h[i];
    }
    secure_wipe(ctx, sizeof *ctx);
}

/*
 * Builds the MAC from two SHA-1 passes over one reused context, the inner digest feeding the outer
 * pass, then wipes the key-derived buffers.
 */
#include "hmac_sha1.h"

#include <string.h>

#include "secure_wipe.h"
#include "sha1.h"

void hmac_sha1(const uint8_t* key, uint32_t key_len, const uint8_t* msg, uint32_t msg_len,
               uint8_t mac[20]) {
    uint8_t ipad[SHA1_BLOCK_SIZE];
    uint8_t opad[SHA1_BLOCK_SIZE];
    uint8_t inner[SHA1_DIGEST_SIZE];
    uint8_t long_key[SHA1_DIGEST_SIZE];
    sha1_ctx ctx;

    /* Keys longer than a block are first hashed down, as RFC 2104 says. */
    if (key_len > SHA1_BLOCK_SIZE) {
        sha1_start(&ctx);
        sha1_add(&ctx, key, key_len);
        sha1_finish(&ctx, long_key);
        key = long_key;
        key_len = SHA1_DIGEST_SIZE;
    }

    /* Bytes past key_len keep the bare 0x36 or 0x5C, which equals zero-padding the key: a 20-byte
       key leaves bytes 20 to 63 unchanged. */
    memset(ipad, 0x36, sizeof ipad);
    memset(opad, 0x5C, sizeof opad);
    for (uint32_t i = 0; i < key_len; i++) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }

    sha1_start(&ctx);
    sha1_add(&ctx, ipad, sizeof ipad);
    sha1_add(&ctx, msg, msg_len);
    sha1_finish(&ctx, inner);

    sha1_start(&ctx);
    sha1_add(&ctx, opad, sizeof opad);
    sha1_add(&ctx, inner, sizeof inner);
    sha1_finish(&ctx, mac);

    /* A single XOR with the constant turns either pad back into the key. */
    secure_wipe(ipad, sizeof ipad);
    secure_wipe(opad, sizeof opad);
    secure_wipe(inner, sizeof inner);
    secure_wipe(long_key, sizeof long_key);
    secure_wipe(&ctx, sizeof ctx);
}

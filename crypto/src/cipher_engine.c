#include "cipher_engine.h"

#include <string.h>

#include "aes128.h"
#include "dump_exclusion.h"
#include "kestro/kestro_crypt.h"
#include "secure_wipe.h"

/* Static data, set up by the loader: nothing runs at load, and the engine starts not ready.
 * The round keys stay here between calls by design; every export sets them up afresh. They
 * hold the PIN key or the session key, so the engine has a page of its own that is left out of
 * core dumps from the first set-up on. */
struct engine_state {
    uint8_t direction;
    int32_t rounds;
    aes128_schedule round_keys;
    uint8_t iv[AES128_BLOCK_SIZE];
    uint8_t not_ready;
};
static SECRET_PAGE_ALIGNED union {
    struct engine_state state;
    uint8_t page[SECRET_PAGE_SIZE];
} engine_storage = {.state = {.not_ready = 1}};
_Static_assert(sizeof engine_storage == SECRET_PAGE_SIZE, "the engine has a page of its own");
static int engine_storage_excluded;
#define engine (engine_storage.state)

int32_t cipher_setup(int direction, const uint8_t* key, const uint8_t* iv) {
    if (!engine_storage_excluded) {
        dump_exclude(&engine_storage, sizeof engine_storage);
        engine_storage_excluded = 1;
    }
    engine.not_ready = 1;
    engine.direction = (uint8_t)direction;
    if (iv != NULL) {
        memcpy(engine.iv, iv, AES128_BLOCK_SIZE);
    } else {
        memset(engine.iv, 0, AES128_BLOCK_SIZE);
    }
    engine.rounds = AES128_ROUNDS;
    if (key == NULL) {
        return KESTRO_CIPHER_NO_KEY;
    }
    aes128_expand(&engine.round_keys, key);
    if (engine.direction != CIPHER_ENCRYPT) {
        aes128_make_decrypting(&engine.round_keys);
    }
    engine.not_ready = 0;
    return 0;
}

int32_t cipher_encrypt_padded(const uint8_t* in, int32_t len, uint8_t* out) {
    if (engine.not_ready || engine.direction != CIPHER_ENCRYPT) {
        return KESTRO_CIPHER_NOT_READY;
    }
    if (in == NULL || len <= 0) {
        return 0;
    }
    size_t whole = (size_t)len / AES128_BLOCK_SIZE;
    size_t tail = (size_t)len - whole * AES128_BLOCK_SIZE;
    uint8_t pad = (uint8_t)(AES128_BLOCK_SIZE - tail);
    /* Near 2 GiB the byte count would no longer fit the signed result. */
    if (whole + 1 > (size_t)INT32_MAX / AES128_BLOCK_SIZE) {
        return KESTRO_CIPHER_BAD_INPUT;
    }

    uint8_t chain[AES128_BLOCK_SIZE];
    uint8_t last[AES128_BLOCK_SIZE];
    memcpy(chain, engine.iv, sizeof chain);
    aes128_cbc_encrypt(&engine.round_keys, chain, in, out, whole);
    memcpy(last, in + whole * AES128_BLOCK_SIZE, tail);
    memset(last + tail, pad, pad);
    aes128_cbc_encrypt(&engine.round_keys, chain, last, out + whole * AES128_BLOCK_SIZE, 1);
    secure_wipe(last, sizeof last);
    secure_wipe(chain, sizeof chain);
    return (int32_t)((whole + 1) * AES128_BLOCK_SIZE);
}

int32_t cipher_decrypt_padded(const uint8_t* in, int32_t len, uint8_t* out) {
    if (engine.not_ready) {
        return KESTRO_CIPHER_NOT_READY;
    }
    if (engine.direction == CIPHER_ENCRYPT) {
        return KESTRO_CIPHER_WRONG_DIRECTION;
    }
    if (in == NULL || len <= 0) {
        return 0;
    }
    if (len % AES128_BLOCK_SIZE != 0) {
        return KESTRO_CIPHER_BAD_INPUT;
    }

    size_t blocks = (size_t)len / AES128_BLOCK_SIZE;
    uint8_t chain[AES128_BLOCK_SIZE];
    uint8_t work[AES128_BLOCK_SIZE];
    int32_t result;
    memcpy(chain, engine.iv, sizeof chain);
    aes128_cbc_decrypt(&engine.round_keys, chain, in, out, blocks - 1);
    aes128_cbc_decrypt(&engine.round_keys, chain, in + (blocks - 1) * AES128_BLOCK_SIZE, work, 1);

    uint8_t pad = work[AES128_BLOCK_SIZE - 1];
    int valid = pad != 0 && pad <= AES128_BLOCK_SIZE;
    for (size_t i = AES128_BLOCK_SIZE - (valid ? pad : 0); i < AES128_BLOCK_SIZE; i++) {
        valid &= work[i] == pad;
    }
    if (valid) {
        memcpy(out + (blocks - 1) * AES128_BLOCK_SIZE, work, AES128_BLOCK_SIZE - pad);
        result = (int32_t)(blocks * AES128_BLOCK_SIZE - pad);
    } else {
        result = KESTRO_CIPHER_BAD_INPUT;
    }
    secure_wipe(work, sizeof work);
    secure_wipe(chain, sizeof chain);
    return result;
}

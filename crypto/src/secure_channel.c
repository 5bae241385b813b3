/* sChEnc / sChDec: aes_enc / aes_dec under the session key (secret bytes 0..15) and session IV
 * (bytes 16..31). Before the first successful dhGen both are all zero. */
#include <string.h>

#include "cipher_engine.h"
#include "dump_exclusion.h"
#include "kestro/kestro_crypt.h"
#include "secure_wipe.h"
#include "session_secret.h"

/* Lives for the whole process by design: the key agreement hands the session key over here,
 * not to the caller. On a page of its own, left out of core dumps from the first secret on. */
static SECRET_PAGE_ALIGNED union {
    uint8_t bytes[SESSION_SECRET_SIZE];
    uint8_t page[SECRET_PAGE_SIZE];
} session_storage;
_Static_assert(sizeof session_storage == SECRET_PAGE_SIZE, "the session secret has its own page");
static int session_storage_excluded;
#define session_secret (session_storage.bytes)

static void exclude_session_storage(void);

void session_secret_store(const uint8_t* secret, size_t len) {
    exclude_session_storage();
    memcpy(session_secret, secret, len);
    memset(session_secret + len, 0, SESSION_SECRET_SIZE - len);
}

static void exclude_session_storage(void) {
    if (!session_storage_excluded) {
        dump_exclude(&session_storage, sizeof session_storage);
        session_storage_excluded = 1;
    }
}

static int32_t channel_setup(int direction) {
    exclude_session_storage();
    uint8_t key[KESTRO_AES_KEY_SIZE];
    uint8_t iv[KESTRO_AES_IV_SIZE];
    memcpy(key, session_secret, sizeof key);
    memcpy(iv, session_secret + sizeof key, sizeof iv);
    int32_t r = cipher_setup(direction, key, iv);
    secure_wipe(key, sizeof key);
    secure_wipe(iv, sizeof iv);
    return r;
}

int32_t sChEnc(const unsigned char* in, int32_t len, unsigned char* out) {
    (void)channel_setup(CIPHER_ENCRYPT);
    return cipher_encrypt_padded(in, len, out);
}

int32_t sChDec(const unsigned char* in, int32_t len, unsigned char* out) {
    (void)channel_setup(CIPHER_DECRYPT);
    return cipher_decrypt_padded(in, len, out);
}

/* sChEnc / sChDec: aes_enc / aes_dec under the session key (secret bytes 0..15) and session IV
 * (bytes 16..31). Before the first successful dhGen both are all zero. */
#include <string.h>

#include "cipher_engine.h"
#include "kestro/kestro_crypt.h"
#include "secure_wipe.h"
#include "session_secret.h"

/* Lives for the whole process by design: the key agreement hands the session key over here,
 * not to the caller. */
static uint8_t session_secret[SESSION_SECRET_SIZE];

void session_secret_store(const uint8_t* secret, size_t len) {
    memcpy(session_secret, secret, len);
    memset(session_secret + len, 0, SESSION_SECRET_SIZE - len);
}

static int32_t channel_setup(int direction) {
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

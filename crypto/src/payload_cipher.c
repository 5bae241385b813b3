/* aes_enc / aes_dec: one engine set-up for the caller's key and IV, then one padded operation.
 * The set-up's own result is not looked at: a null key leaves the engine not ready, and the
 * data operation reports that as -5. */
#include "cipher_engine.h"
#include "kestro/kestro_crypt.h"

int32_t aes_enc(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                int32_t len, unsigned char* out) {
    (void)cipher_setup(CIPHER_ENCRYPT, key, iv);
    return cipher_encrypt_padded(in, len, out);
}

int32_t aes_dec(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                int32_t len, unsigned char* out) {
    (void)cipher_setup(CIPHER_DECRYPT, key, iv);
    return cipher_decrypt_padded(in, len, out);
}

/* gen_aes_key: the PIN key. Key = SHA-1(input)[0..15]; IV = SHA-1(SHA-1(input)[16..19])[0..15]. */
#include <string.h>

#include "kestro/kestro_crypt.h"
#include "secure_wipe.h"

int32_t gen_aes_key(const unsigned char* in, int32_t len, unsigned char* key, unsigned char* iv) {
    unsigned char key_digest[KESTRO_SHA1_DIGEST_SIZE] = {0};
    unsigned char iv_digest[KESTRO_SHA1_DIGEST_SIZE] = {0};
    /* A negative length has nothing to hash; read it as empty rather than as 4 GiB. */
    mr_sha1_csum(in, len > 0 ? (uint32_t)len : 0u, key_digest);
    memcpy(key, key_digest, KESTRO_AES_KEY_SIZE);
    mr_sha1_csum(key_digest + 16, 4, iv_digest);
    memcpy(iv, iv_digest, KESTRO_AES_IV_SIZE);
    secure_wipe(key_digest, sizeof key_digest);
    secure_wipe(iv_digest, sizeof iv_digest);
    return 0;
}

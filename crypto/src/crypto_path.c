#include "crypto_path.h"

#include "aes128.h"
#include "sha1.h"

crypto_path crypto_path_active(void) {
    return CRYPTO_PATH_PORTABLE;
}

int crypto_path_hardware_available(void) {
    return 0;
}

void crypto_path_force(crypto_path path) {
    (void)path;
}

void aes128_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]) {
    aes128_ct_expand(s, key);
}

void aes128_make_decrypting(aes128_schedule* s) {
    aes128_ct_make_decrypting(s);
}

void aes128_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks) {
    aes128_ct_cbc_encrypt(s, chain, in, out, nblocks);
}

void aes128_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks) {
    aes128_ct_cbc_decrypt(s, chain, in, out, nblocks);
}

void sha1_compress(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    sha1_compress_portable(h, blocks, nblocks);
}

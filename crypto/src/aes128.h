/* AES-128 (FIPS-197) in CBC over whole blocks, behind one key-schedule type whose inner form
 * belongs to the implementation that made it. */
#ifndef KESTRO_CRYPTO_AES128_H
#define KESTRO_CRYPTO_AES128_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { AES128_BLOCK_SIZE = 16, AES128_KEY_SIZE = 16, AES128_ROUNDS = 10 };

/* Room for the largest form: eleven bitsliced round keys of eight 64-bit words. The
 * instruction-set form uses the first 11 x 16 bytes. form records which implementation made
 * the schedule, so blocks are always computed by the code that understands it. */
typedef struct aes128_schedule {
    uint64_t words[(AES128_ROUNDS + 1) * 8];
    uint32_t form;
} __attribute__((aligned(16))) aes128_schedule;

enum { AES128_FORM_PORTABLE = 0, AES128_FORM_AESNI = 1 };

/* aes128_expand uses the path chosen for this process (see crypto_path.h); the others follow
 * the schedule's form. */
void aes128_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]);
void aes128_make_decrypting(aes128_schedule* s);
/* chain is the running CBC value: the IV on entry, the last cipher-text block on return.
 * in and out may be the same buffer. */
void aes128_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks);
void aes128_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks);

/* Portable constant-time implementation (bitsliced, no secret-indexed tables). */
void aes128_ct_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]);
void aes128_ct_make_decrypting(aes128_schedule* s);
void aes128_ct_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks);
void aes128_ct_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks);

/* x86-64 AES-NI; only to be called when the processor has it. */
void aes128_ni_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]);
void aes128_ni_make_decrypting(aes128_schedule* s);
void aes128_ni_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks);
void aes128_ni_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks);

#ifdef __cplusplus
}
#endif

#endif

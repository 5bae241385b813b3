/*
 * Picks, once per process, who computes AES blocks and SHA-1 compressions: the processor's
 * AES-NI and SHA-NI where it has them (each on its own), else the portable constant-time code.
 * The choice is made at first use rather than at load, so the library still runs nothing when
 * it is loaded; KESTRO_CRYPTO_PORTABLE=1 in the environment at that moment keeps it portable.
 */
#include "crypto_path.h"

#include <stdlib.h>
#include <string.h>

#include "aes128.h"
#include "sha1.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

enum { FEATURE_AES = 1, FEATURE_SHA = 2, FEATURES_KNOWN = 4 };

/* 0 until the first use; then FEATURES_KNOWN with the instruction sets to use. Racing first
 * uses compute the same value, so plain relaxed atomics suffice. */
static int active_features;
static int cpu_features;

static int detect_cpu(void) {
    int found = 0;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        int sse41 = (c & bit_SSE4_1) != 0;
        if (sse41 && (c & bit_AES)) {
            found |= FEATURE_AES;
        }
        if (sse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA)) {
            found |= FEATURE_SHA;
        }
    }
#endif
    return found | FEATURES_KNOWN;
}

static int cpu(void) {
    int f = __atomic_load_n(&cpu_features, __ATOMIC_RELAXED);
    if (f == 0) {
        f = detect_cpu();
        __atomic_store_n(&cpu_features, f, __ATOMIC_RELAXED);
    }
    return f;
}

static int features(void) {
    int f = __atomic_load_n(&active_features, __ATOMIC_RELAXED);
    if (f == 0) {
        const char* portable = getenv("KESTRO_CRYPTO_PORTABLE");
        f = portable != NULL && strcmp(portable, "1") == 0 ? FEATURES_KNOWN : cpu();
        __atomic_store_n(&active_features, f, __ATOMIC_RELAXED);
    }
    return f;
}

crypto_path crypto_path_active(void) {
    return (features() & (FEATURE_AES | FEATURE_SHA)) ? CRYPTO_PATH_HARDWARE : CRYPTO_PATH_PORTABLE;
}

int crypto_path_hardware_available(void) {
    return (cpu() & (FEATURE_AES | FEATURE_SHA)) != 0;
}

void crypto_path_force(crypto_path path) {
    int f = path == CRYPTO_PATH_HARDWARE ? cpu() : FEATURES_KNOWN;
    __atomic_store_n(&active_features, f, __ATOMIC_RELAXED);
}

void aes128_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]) {
    if (features() & FEATURE_AES) {
        aes128_ni_expand(s, key);
    } else {
        aes128_ct_expand(s, key);
    }
}

void aes128_make_decrypting(aes128_schedule* s) {
    if (s->form == AES128_FORM_AESNI) {
        aes128_ni_make_decrypting(s);
    } else {
        aes128_ct_make_decrypting(s);
    }
}

void aes128_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks) {
    if (s->form == AES128_FORM_AESNI) {
        aes128_ni_cbc_encrypt(s, chain, in, out, nblocks);
    } else {
        aes128_ct_cbc_encrypt(s, chain, in, out, nblocks);
    }
}

void aes128_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                        uint8_t* out, size_t nblocks) {
    if (s->form == AES128_FORM_AESNI) {
        aes128_ni_cbc_decrypt(s, chain, in, out, nblocks);
    } else {
        aes128_ct_cbc_decrypt(s, chain, in, out, nblocks);
    }
}

void sha1_compress(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    if (features() & FEATURE_SHA) {
        sha1_compress_ni(h, blocks, nblocks);
    } else {
        sha1_compress_portable(h, blocks, nblocks);
    }
}

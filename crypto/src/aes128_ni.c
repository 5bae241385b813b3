/*
 * AES-128 on x86-64 AES-NI. The instructions take no secret-dependent path of their own; only
 * these functions are compiled for AES and SSE4.1, so the rest of the library stays baseline
 * x86-64 and the processor is asked (crypto_path.c) before any of them runs.
 */
#include "aes128.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "secure_wipe.h"

#define AESNI __attribute__((target("aes,sse4.1")))

AESNI static inline __m128i expand_step(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

#define EXPAND(i, rcon) rk[i] = expand_step(rk[i - 1], _mm_aeskeygenassist_si128(rk[i - 1], rcon))

AESNI void aes128_ni_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]) {
    __m128i* rk = (__m128i*)s->words;
    rk[0] = _mm_loadu_si128((const __m128i*)key);
    EXPAND(1, 0x01);
    EXPAND(2, 0x02);
    EXPAND(3, 0x04);
    EXPAND(4, 0x08);
    EXPAND(5, 0x10);
    EXPAND(6, 0x20);
    EXPAND(7, 0x40);
    EXPAND(8, 0x80);
    EXPAND(9, 0x1B);
    EXPAND(10, 0x36);
    s->form = AES128_FORM_AESNI;
}

/* The equivalent inverse cipher's schedule: round keys in reverse order, InvMixColumns applied
 * to the middle nine. */
AESNI void aes128_ni_make_decrypting(aes128_schedule* s) {
    __m128i* rk = (__m128i*)s->words;
    __m128i dk[AES128_ROUNDS + 1];
    dk[0] = rk[AES128_ROUNDS];
    for (int i = 1; i < AES128_ROUNDS; i++) {
        dk[i] = _mm_aesimc_si128(rk[AES128_ROUNDS - i]);
    }
    dk[AES128_ROUNDS] = rk[0];
    for (int i = 0; i <= AES128_ROUNDS; i++) {
        rk[i] = dk[i];
    }
    secure_wipe(dk, sizeof dk);
}

AESNI void aes128_ni_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                                 uint8_t* out, size_t nblocks) {
    const __m128i* rk = (const __m128i*)s->words;
    __m128i k0 = rk[0], k1 = rk[1], k2 = rk[2], k3 = rk[3], k4 = rk[4], k5 = rk[5];
    __m128i k6 = rk[6], k7 = rk[7], k8 = rk[8], k9 = rk[9], k10 = rk[10];
    __m128i x = _mm_loadu_si128((const __m128i*)chain);
    for (; nblocks != 0; nblocks--, in += 16, out += 16) {
        x = _mm_xor_si128(x, _mm_loadu_si128((const __m128i*)in));
        x = _mm_xor_si128(x, k0);
        x = _mm_aesenc_si128(x, k1);
        x = _mm_aesenc_si128(x, k2);
        x = _mm_aesenc_si128(x, k3);
        x = _mm_aesenc_si128(x, k4);
        x = _mm_aesenc_si128(x, k5);
        x = _mm_aesenc_si128(x, k6);
        x = _mm_aesenc_si128(x, k7);
        x = _mm_aesenc_si128(x, k8);
        x = _mm_aesenc_si128(x, k9);
        x = _mm_aesenclast_si128(x, k10);
        _mm_storeu_si128((__m128i*)out, x);
    }
    _mm_storeu_si128((__m128i*)chain, x);
}

/* CBC decryption has no chain between block decryptions: eight blocks go through the rounds
 * side by side to hide the instructions' latency. All eight cipher-text blocks are loaded
 * before any output is stored, so out may be in. */
#define WIDTH 8

AESNI void aes128_ni_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                                 uint8_t* out, size_t nblocks) {
    const __m128i* rk = (const __m128i*)s->words;
    __m128i prev = _mm_loadu_si128((const __m128i*)chain);
    while (nblocks >= WIDTH) {
        __m128i c[WIDTH], x[WIDTH];
#pragma GCC unroll 8
        for (int j = 0; j < WIDTH; j++) {
            c[j] = _mm_loadu_si128((const __m128i*)in + j);
            x[j] = _mm_xor_si128(c[j], rk[0]);
        }
#pragma GCC unroll 9
        for (int r = 1; r < AES128_ROUNDS; r++) {
            __m128i k = rk[r];
#pragma GCC unroll 8
            for (int j = 0; j < WIDTH; j++) {
                x[j] = _mm_aesdec_si128(x[j], k);
            }
        }
#pragma GCC unroll 8
        for (int j = 0; j < WIDTH; j++) {
            x[j] = _mm_aesdeclast_si128(x[j], rk[AES128_ROUNDS]);
        }
        _mm_storeu_si128((__m128i*)out, _mm_xor_si128(x[0], prev));
#pragma GCC unroll 8
        for (int j = 1; j < WIDTH; j++) {
            _mm_storeu_si128((__m128i*)out + j, _mm_xor_si128(x[j], c[j - 1]));
        }
        prev = c[WIDTH - 1];
        in += WIDTH * 16;
        out += WIDTH * 16;
        nblocks -= WIDTH;
    }
    for (; nblocks != 0; nblocks--, in += 16, out += 16) {
        __m128i c = _mm_loadu_si128((const __m128i*)in);
        __m128i x = _mm_xor_si128(c, rk[0]);
        for (int r = 1; r < AES128_ROUNDS; r++) {
            x = _mm_aesdec_si128(x, rk[r]);
        }
        x = _mm_aesdeclast_si128(x, rk[AES128_ROUNDS]);
        _mm_storeu_si128((__m128i*)out, _mm_xor_si128(x, prev));
        prev = c;
    }
    _mm_storeu_si128((__m128i*)chain, prev);
}

#else

/* Never selected off x86: crypto_path.c reports no hardware path there. */
void aes128_ni_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]) {
    aes128_ct_expand(s, key);
}
void aes128_ni_make_decrypting(aes128_schedule* s) {
    (void)s;
}
void aes128_ni_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks) {
    aes128_ct_cbc_encrypt(s, chain, in, out, nblocks);
}
void aes128_ni_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks) {
    aes128_ct_cbc_decrypt(s, chain, in, out, nblocks);
}

#endif

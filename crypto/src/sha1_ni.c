/*
 * SHA-1 compression on x86-64 SHA-NI. Each group of four rounds is one sha1rnds4; the message
 * schedule is W[i] = sha1msg2(sha1msg1(W[i-4], W[i-3]) ^ W[i-2], W[i-1]) over four-word groups.
 */
#include "sha1.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define SHANI __attribute__((target("sha,sse4.1")))

/* Rounds 20 f .. 20 f + 19: five groups with the same round function f. */
#define FIVE_GROUPS(f)                                                                             \
    for (int j = 0; j < 5; j++, i++) {                                                             \
        __m128i wi;                                                                                \
        if (i < 4) {                                                                               \
            wi = w[i];                                                                             \
        } else {                                                                                   \
            wi = _mm_sha1msg2_epu32(                                                               \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[i & 3], w[(i + 1) & 3]), w[(i + 2) & 3]),       \
                w[(i + 3) & 3]);                                                                   \
            w[i & 3] = wi;                                                                         \
        }                                                                                          \
        __m128i e = i == 0 ? _mm_add_epi32(e0, wi) : _mm_sha1nexte_epu32(prev, wi);                \
        prev = abcd;                                                                               \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                    \
    }

SHANI void sha1_compress_ni(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090A0B0C0D0E0FULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)h), 0x1B);
    __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
    for (; nblocks != 0; nblocks--, blocks += SHA1_BLOCK_SIZE) {
        __m128i abcd_in = abcd, e_in = e0, prev = abcd;
        __m128i w[4];
        for (int k = 0; k < 4; k++) {
            w[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)blocks + k), byte_swap);
        }
        int i = 0;
        FIVE_GROUPS(0)
        FIVE_GROUPS(1)
        FIVE_GROUPS(2)
        FIVE_GROUPS(3)
        e0 = _mm_sha1nexte_epu32(prev, e_in);
        abcd = _mm_add_epi32(abcd, abcd_in);
    }
    _mm_storeu_si128((__m128i*)h, _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

#else

void sha1_compress_ni(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    sha1_compress_portable(h, blocks, nblocks);
}

#endif

/*
 * SHA-1 compression on x86-64 SHA-NI. Each group of four rounds is one sha1rnds4; the message
 * schedule runs over four-word groups, W[i] = sha1msg2(sha1msg1(W[i-4], W[i-3]) ^ W[i-2],
 * W[i-1]), kept in four registers.
 */
#include "sha1.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define SHANI __attribute__((target("sha,sse4.1")))

/* Rounds 4i .. 4i + 3 with round function f, message group m; e_next becomes the E input of
 * the next group (taken from the state before this one). */
#define GROUP(f, m)                                                                                \
    do {                                                                                           \
        e = _mm_sha1nexte_epu32(prev, m);                                                          \
        prev = abcd;                                                                               \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                    \
    } while (0)

/* The next message group into w0, from w0 .. w3 = W[i-4] .. W[i-1]. */
#define SCHEDULE(w0, w1, w2, w3)                                                                   \
    w0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3)

SHANI void sha1_compress_ni(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090A0B0C0D0E0FULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i*)h), 0x1B);
    __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
    for (; nblocks != 0; nblocks--, blocks += SHA1_BLOCK_SIZE) {
        const __m128i abcd_in = abcd, e_in = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)blocks + 0), byte_swap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)blocks + 1), byte_swap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)blocks + 2), byte_swap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)blocks + 3), byte_swap);
        __m128i e = _mm_add_epi32(e0, w0), prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        GROUP(0, w1);
        GROUP(0, w2);
        GROUP(0, w3);
        SCHEDULE(w0, w1, w2, w3);
        GROUP(0, w0);
        SCHEDULE(w1, w2, w3, w0);
        GROUP(1, w1);
        SCHEDULE(w2, w3, w0, w1);
        GROUP(1, w2);
        SCHEDULE(w3, w0, w1, w2);
        GROUP(1, w3);
        SCHEDULE(w0, w1, w2, w3);
        GROUP(1, w0);
        SCHEDULE(w1, w2, w3, w0);
        GROUP(1, w1);
        SCHEDULE(w2, w3, w0, w1);
        GROUP(2, w2);
        SCHEDULE(w3, w0, w1, w2);
        GROUP(2, w3);
        SCHEDULE(w0, w1, w2, w3);
        GROUP(2, w0);
        SCHEDULE(w1, w2, w3, w0);
        GROUP(2, w1);
        SCHEDULE(w2, w3, w0, w1);
        GROUP(2, w2);
        SCHEDULE(w3, w0, w1, w2);
        GROUP(3, w3);
        SCHEDULE(w0, w1, w2, w3);
        GROUP(3, w0);
        SCHEDULE(w1, w2, w3, w0);
        GROUP(3, w1);
        SCHEDULE(w2, w3, w0, w1);
        GROUP(3, w2);
        SCHEDULE(w3, w0, w1, w2);
        GROUP(3, w3);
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

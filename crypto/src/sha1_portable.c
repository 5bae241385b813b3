/*
 * Runs the 80 SHA-1 rounds over each block in plain C and adds the result into h, which chains one
 * block to the next. The message schedule is worked out while the rounds run, in a 16-word ring.
 */
#include <stdint.h>

#include "secure_wipe.h"
#include "sha1.h"

static inline uint32_t rol32(uint32_t x, int n) {
    /* n must be 1 to 31: at 0 the right shift would be by 32, which is undefined. */
    return (x << n) | (x >> (32 - n));
}

static inline uint32_t load_be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

/* Picks the bit of c where b has a 1 and of d where it has a 0, without branching. */
#define CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

/* Word t of the schedule, kept in a 16-word ring. */
#define SCHEDULE(t)                                                                                \
    (w[(t)&15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))

/* wt is expanded exactly once because SCHEDULE(t) writes to w: a second expansion would mix the
   new word into itself. tmp is computed first, as it needs the old a to e. */
#define STEP(f, k, wt)                                                                             \
    do {                                                                                           \
        uint32_t tmp = rol32(a, 5) + f(b, c, d) + e + (k) + (wt);                                  \
        e = d;                                                                                     \
        d = c;                                                                                     \
        c = rol32(b, 30);                                                                          \
        b = a;                                                                                     \
        a = tmp;                                                                                   \
    } while (0)

/* Only shifts, rotations, additions and boolean functions touch the data, so the time taken
 * does not depend on it. */
void sha1_compress_portable(uint32_t h[5], const uint8_t* blocks, size_t nblocks) {
    uint32_t w[16];
    for (; nblocks != 0; nblocks--, blocks += SHA1_BLOCK_SIZE) {
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#pragma GCC unroll 16
        for (int t = 0; t < 16; t++) {
            w[t] = load_be32(blocks + 4 * t);
            STEP(CH, 0x5A827999u, w[t]);
        }
#pragma GCC unroll 4
        /* At t = 16 the ring slots read are 13, 8, 2 and 0, that is words t-3, t-8, t-14 and t-16;
           the new word replaces slot 0, the oldest. */
        for (int t = 16; t < 20; t++) {
            STEP(CH, 0x5A827999u, SCHEDULE(t));
        }
#pragma GCC unroll 20
        for (int t = 20; t < 40; t++) {
            STEP(PARITY, 0x6ED9EBA1u, SCHEDULE(t));
        }
#pragma GCC unroll 20
        for (int t = 40; t < 60; t++) {
            STEP(MAJ, 0x8F1BBCDCu, SCHEDULE(t));
        }
#pragma GCC unroll 20
        for (int t = 60; t < 80; t++) {
            STEP(PARITY, 0xCA62C1D6u, SCHEDULE(t));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    /* The ring still holds words derived from the last block. */
    secure_wipe(w, sizeof w);
}

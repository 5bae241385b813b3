/*
 * Bitsliced AES-128. A block's 128 bits are spread over eight 64-bit slice words: slice b holds
 * bit b of every state byte, byte j (column j / 4, row j % 4) at bit j of a 16-bit lane, and
 * the four lanes of a word carry four independent blocks. SubBytes is a boolean circuit
 * (Boyar-Peralta), ShiftRows and MixColumns are fixed shifts and masks, so no memory index and
 * no branch ever depends on key or data.
 */
#include <string.h>

#include "aes128.h"
#include "secure_wipe.h"

typedef uint64_t slice;

#define LANES 4

static void sub_bytes(slice* q) {
    slice x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    /* Top linear layer. */
    slice y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5, t0 = x1 ^ x2;
    slice y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14, y2 = y1 ^ x0, y5 = y1 ^ x6;
    slice y3 = y5 ^ y8, t1 = x4 ^ y12, y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7;
    slice y10 = y15 ^ t0, y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
    slice y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

    /* Inversion in GF(2^4)^2. */
    slice t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7, t6 = t5 ^ t2;
    slice t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7, t10 = y2 & y7, t11 = t10 ^ t7;
    slice t12 = y9 & y11, t13 = y14 & y17, t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12;
    slice t17 = t4 ^ t14, t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16;
    slice t21 = t17 ^ y20, t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;
    slice t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27, t29 = t28 ^ t22;
    slice t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30, t33 = t32 ^ t24, t34 = t23 ^ t33;
    slice t35 = t27 ^ t33, t36 = t24 & t35, t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38;
    slice t40 = t25 ^ t39, t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    slice t45 = t42 ^ t41;
    slice z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16, z4 = t40 & y1;
    slice z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17, z8 = t41 & y10, z9 = t44 & y12;
    slice z10 = t37 & y3, z11 = t33 & y4, z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2;
    slice z15 = t42 & y9, z16 = t45 & y14, z17 = t41 & y8;

    /* Bottom linear layer, with the affine constant folded in as complements. */
    slice t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10, t50 = z2 ^ z12;
    slice t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3, t54 = z6 ^ z7, t55 = z16 ^ z17;
    slice t56 = z12 ^ t48, t57 = t50 ^ t53, t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57;
    slice t61 = z14 ^ t57, t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    slice t66 = z1 ^ t63;
    slice s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, t67 = t64 ^ t65, s3 = t53 ^ t66;
    slice s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3, s2 = t55 ^ ~t67;

    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

/* B, the inverse of the S-box's linear map, after adding 0x63: since inversion is an involution,
 * InvSubBytes(x) = B(SubBytes(B(x ^ 0x63)) ^ 0x63). */
static void inverse_affine(slice* q) {
    slice q0 = ~q[0], q1 = ~q[1], q2 = q[2], q3 = q[3];
    slice q4 = q[4], q5 = ~q[5], q6 = ~q[6], q7 = q[7];
    q[7] = q1 ^ q4 ^ q6;
    q[6] = q0 ^ q3 ^ q5;
    q[5] = q7 ^ q2 ^ q4;
    q[4] = q6 ^ q1 ^ q3;
    q[3] = q5 ^ q0 ^ q2;
    q[2] = q4 ^ q7 ^ q1;
    q[1] = q3 ^ q6 ^ q0;
    q[0] = q2 ^ q5 ^ q7;
}

static void inv_sub_bytes(slice* q) {
    inverse_affine(q);
    sub_bytes(q);
    inverse_affine(q);
}

/* Rotations of every 16-bit lane right by 4, 8 or 12 bits (whole columns). */
static inline slice lane_rotr4(slice x) {
    return ((x >> 4) & 0x0FFF0FFF0FFF0FFFull) | ((x << 12) & 0xF000F000F000F000ull);
}
static inline slice lane_rotr8(slice x) {
    return ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x << 8) & 0xFF00FF00FF00FF00ull);
}
static inline slice lane_rotr12(slice x) {
    return ((x >> 12) & 0x000F000F000F000Full) | ((x << 4) & 0xFFF0FFF0FFF0FFF0ull);
}

#define ROW0 0x1111111111111111ull
#define ROW1 (ROW0 << 1)
#define ROW2 (ROW0 << 2)
#define ROW3 (ROW0 << 3)

static void shift_rows(slice* q) {
    for (int b = 0; b < 8; b++) {
        slice x = q[b];
        q[b] =
            (x & ROW0) | (lane_rotr4(x) & ROW1) | (lane_rotr8(x) & ROW2) | (lane_rotr12(x) & ROW3);
    }
}

static void inv_shift_rows(slice* q) {
    for (int b = 0; b < 8; b++) {
        slice x = q[b];
        q[b] =
            (x & ROW0) | (lane_rotr12(x) & ROW1) | (lane_rotr8(x) & ROW2) | (lane_rotr4(x) & ROW3);
    }
}

/* Row r of a column takes the byte of row r + k (mod 4). */
static inline slice col_rot1(slice x) {
    return ((x >> 1) & 0x7777777777777777ull) | ((x << 3) & 0x8888888888888888ull);
}
static inline slice col_rot2(slice x) {
    return ((x >> 2) & 0x3333333333333333ull) | ((x << 2) & 0xCCCCCCCCCCCCCCCCull);
}
static inline slice col_rot3(slice x) {
    return ((x >> 3) & 0x1111111111111111ull) | ((x << 1) & 0xEEEEEEEEEEEEEEEEull);
}

/* Multiplication by x in GF(2^8), on slices. */
static void xtime(const slice* u, slice* r) {
    slice top = u[7];
    r[7] = u[6];
    r[6] = u[5];
    r[5] = u[4];
    r[4] = u[3] ^ top;
    r[3] = u[2] ^ top;
    r[2] = u[1];
    r[1] = u[0] ^ top;
    r[0] = top;
}

/* out_r = 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3} = 2 (a_r + a_{r+1}) + a_{r+1} + a_{r+2} + a_{r+3}.
 */
static void mix_columns(slice* q) {
    slice u[8], d[8], rest[8];
    for (int b = 0; b < 8; b++) {
        slice s1 = col_rot1(q[b]);
        u[b] = q[b] ^ s1;
        rest[b] = s1 ^ col_rot2(q[b]) ^ col_rot3(q[b]);
    }
    xtime(u, d);
    for (int b = 0; b < 8; b++) {
        q[b] = d[b] ^ rest[b];
    }
}

/* InvMixColumns = MixColumns after adding 4 (a_r + a_{r+2}) to every row. */
static void inv_mix_columns(slice* q) {
    slice v[8], d[8], w[8];
    for (int b = 0; b < 8; b++) {
        v[b] = q[b] ^ col_rot2(q[b]);
    }
    xtime(v, d);
    xtime(d, w);
    for (int b = 0; b < 8; b++) {
        q[b] ^= w[b];
    }
    mix_columns(q);
}

static inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

static inline void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

/* Transposes the 8 x 8 bit matrix whose row i is byte i: afterwards byte b holds bit b of
 * every original byte. */
static inline uint64_t transpose8x8(uint64_t x) {
    uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

static void load_block(slice* q, int lane, const uint8_t* block) {
    uint64_t lo = transpose8x8(load_le64(block));
    uint64_t hi = transpose8x8(load_le64(block + 8));
    for (int b = 0; b < 8; b++) {
        slice bits = ((lo >> (8 * b)) & 0xFF) | (((hi >> (8 * b)) & 0xFF) << 8);
        q[b] |= bits << (16 * lane);
    }
}

static void store_block(const slice* q, int lane, uint8_t* block) {
    uint64_t lo = 0, hi = 0;
    for (int b = 0; b < 8; b++) {
        slice bits = q[b] >> (16 * lane);
        lo |= (bits & 0xFF) << (8 * b);
        hi |= ((bits >> 8) & 0xFF) << (8 * b);
    }
    store_le64(block, transpose8x8(lo));
    store_le64(block + 8, transpose8x8(hi));
}

static inline void add_round_key(slice* q, const uint64_t* rk) {
    for (int b = 0; b < 8; b++) {
        q[b] ^= rk[b];
    }
}

static void encrypt_slices(const aes128_schedule* s, slice* q) {
    add_round_key(q, s->words);
    for (int r = 1; r < AES128_ROUNDS; r++) {
        sub_bytes(q);
        shift_rows(q);
        mix_columns(q);
        add_round_key(q, s->words + 8 * r);
    }
    sub_bytes(q);
    shift_rows(q);
    add_round_key(q, s->words + 8 * AES128_ROUNDS);
}

static void decrypt_slices(const aes128_schedule* s, slice* q) {
    add_round_key(q, s->words + 8 * AES128_ROUNDS);
    for (int r = AES128_ROUNDS - 1; r > 0; r--) {
        inv_shift_rows(q);
        inv_sub_bytes(q);
        add_round_key(q, s->words + 8 * r);
        inv_mix_columns(q);
    }
    inv_shift_rows(q);
    inv_sub_bytes(q);
    add_round_key(q, s->words);
}

/* SubWord on four key bytes, through the same circuit. */
static uint32_t sub_word(uint32_t w) {
    slice q[8];
    for (int b = 0; b < 8; b++) {
        slice bits = 0;
        for (int j = 0; j < 4; j++) {
            bits |= (slice)((w >> (8 * j + b)) & 1) << j;
        }
        q[b] = bits;
    }
    sub_bytes(q);
    uint32_t r = 0;
    for (int b = 0; b < 8; b++) {
        for (int j = 0; j < 4; j++) {
            r |= (uint32_t)((q[b] >> j) & 1) << (8 * j + b);
        }
    }
    secure_wipe(q, sizeof q);
    return r;
}

void aes128_ct_expand(aes128_schedule* s, const uint8_t key[AES128_KEY_SIZE]) {
    /* Words hold key bytes little-endian: byte 0 of the word is the first byte in memory. */
    uint32_t w[4 * (AES128_ROUNDS + 1)];
    uint8_t rk[AES128_BLOCK_SIZE];
    slice q[8];
    static const uint8_t rcon[AES128_ROUNDS] = {0x01, 0x02, 0x04, 0x08, 0x10,
                                                0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int i = 0; i < 4; i++) {
        w[i] = (uint32_t)key[4 * i] | ((uint32_t)key[4 * i + 1] << 8) |
               ((uint32_t)key[4 * i + 2] << 16) | ((uint32_t)key[4 * i + 3] << 24);
    }
    for (int i = 4; i < 4 * (AES128_ROUNDS + 1); i++) {
        uint32_t t = w[i - 1];
        if (i % 4 == 0) {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon[i / 4 - 1];
        }
        w[i] = w[i - 4] ^ t;
    }
    for (int r = 0; r <= AES128_ROUNDS; r++) {
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) {
                rk[4 * i + j] = (uint8_t)(w[4 * r + i] >> (8 * j));
            }
        }
        memset(q, 0, sizeof q);
        load_block(q, 0, rk);
        for (int b = 0; b < 8; b++) {
            slice x = q[b];
            s->words[8 * r + b] = x | (x << 16) | (x << 32) | (x << 48);
        }
    }
    s->form = AES128_FORM_PORTABLE;
    secure_wipe(w, sizeof w);
    secure_wipe(rk, sizeof rk);
    secure_wipe(q, sizeof q);
}

/* The plain inverse cipher runs on the encryption schedule as it is. */
void aes128_ct_make_decrypting(aes128_schedule* s) {
    (void)s;
}

void aes128_ct_cbc_encrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks) {
    uint8_t x[AES128_BLOCK_SIZE];
    slice q[8];
    for (; nblocks != 0; nblocks--, in += AES128_BLOCK_SIZE, out += AES128_BLOCK_SIZE) {
        for (int i = 0; i < AES128_BLOCK_SIZE; i++) {
            x[i] = in[i] ^ chain[i];
        }
        memset(q, 0, sizeof q);
        load_block(q, 0, x);
        encrypt_slices(s, q);
        store_block(q, 0, out);
        memcpy(chain, out, AES128_BLOCK_SIZE);
    }
    secure_wipe(x, sizeof x);
    secure_wipe(q, sizeof q);
}

void aes128_ct_cbc_decrypt(const aes128_schedule* s, uint8_t chain[16], const uint8_t* in,
                           uint8_t* out, size_t nblocks) {
    uint8_t c[LANES * AES128_BLOCK_SIZE];
    uint8_t p[LANES * AES128_BLOCK_SIZE];
    slice q[8];
    while (nblocks != 0) {
        size_t n = nblocks < LANES ? nblocks : LANES;
        /* Keep the cipher text aside: out may be in. */
        memcpy(c, in, n * AES128_BLOCK_SIZE);
        memset(q, 0, sizeof q);
        for (size_t k = 0; k < n; k++) {
            load_block(q, (int)k, c + k * AES128_BLOCK_SIZE);
        }
        decrypt_slices(s, q);
        for (size_t k = 0; k < n; k++) {
            const uint8_t* prev = k == 0 ? chain : c + (k - 1) * AES128_BLOCK_SIZE;
            store_block(q, (int)k, p + k * AES128_BLOCK_SIZE);
            for (int i = 0; i < AES128_BLOCK_SIZE; i++) {
                p[k * AES128_BLOCK_SIZE + i] ^= prev[i];
            }
        }
        memcpy(out, p, n * AES128_BLOCK_SIZE);
        memcpy(chain, c + (n - 1) * AES128_BLOCK_SIZE, AES128_BLOCK_SIZE);
        in += n * AES128_BLOCK_SIZE;
        out += n * AES128_BLOCK_SIZE;
        nblocks -= n;
    }
    secure_wipe(p, sizeof p);
    secure_wipe(q, sizeof q);
}

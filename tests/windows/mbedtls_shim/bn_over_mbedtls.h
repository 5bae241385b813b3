// The few OpenSSL big-number calls of the crypto tests' key-agreement peer, written here over
// mbed TLS's multi-precision integers: Debian has no OpenSSL for mingw, and this keeps the peer's
// source the same on both platforms. Not OpenSSL: the peer reaches it through
// tests/support/reference_bignum.h, which takes OpenSSL's own in the native build.
#pragma once

#include <mbedtls/bignum.h>

#include <random>

struct bignum_st {
    bignum_st() { mbedtls_mpi_init(&n); }
    ~bignum_st() { mbedtls_mpi_free(&n); }
    mbedtls_mpi n;
};
using BIGNUM = bignum_st;
struct BN_CTX {};

inline BIGNUM* BN_new() {
    return new BIGNUM;
}
inline void BN_clear_free(BIGNUM* b) {
    delete b;
} // mbedtls_mpi_free zeroes the limbs
inline BN_CTX* BN_CTX_new() {
    return new BN_CTX;
}
inline void BN_CTX_free(BN_CTX* c) {
    delete c;
}

inline int BN_num_bytes(const BIGNUM* b) {
    return static_cast<int>(mbedtls_mpi_size(&b->n));
}
inline int BN_bn2bin(const BIGNUM* b, unsigned char* to) {
    const int n = BN_num_bytes(b);
    return mbedtls_mpi_write_binary(&b->n, to, static_cast<size_t>(n)) == 0 ? n : -1;
}
inline BIGNUM* BN_bin2bn(const unsigned char* s, int len, BIGNUM* ret) {
    BIGNUM* b = ret ? ret : BN_new();
    mbedtls_mpi_read_binary(&b->n, s, static_cast<size_t>(len));
    return b;
}
inline int BN_hex2bn(BIGNUM** b, const char* hex) {
    if (!*b)
        *b = BN_new();
    return mbedtls_mpi_read_string(&(*b)->n, 16, hex) == 0;
}
inline int BN_set_word(BIGNUM* b, unsigned long w) {
    return mbedtls_mpi_lset(&b->n, static_cast<mbedtls_mpi_sint>(w)) == 0;
}
inline int BN_mod_exp(BIGNUM* r, const BIGNUM* a, const BIGNUM* p, const BIGNUM* m, BN_CTX*) {
    return mbedtls_mpi_exp_mod(&r->n, &a->n, &p->n, &m->n, nullptr) == 0;
}
// A value in [1, range): the peer's private exponent.
inline int BN_rand_range(BIGNUM* r, const BIGNUM* range) {
    static std::random_device device;
    auto source = [](void*, unsigned char* out, size_t len) {
        for (size_t i = 0; i < len; ++i)
            out[i] = static_cast<unsigned char>(device());
        return 0;
    };
    return mbedtls_mpi_random(&r->n, 1, &range->n, source, nullptr) == 0;
}

namespace kestro_bn_shim {
inline BIGNUM* FromHex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return b;
}
} // namespace kestro_bn_shim

// The Oakley groups of RFC 2409 (768 and 1024 bits) and the 2048-bit MODP group of RFC 3526.
inline BIGNUM* BN_get_rfc2409_prime_768(BIGNUM*) {
    return kestro_bn_shim::FromHex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
        "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
        "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF");
}
inline BIGNUM* BN_get_rfc2409_prime_1024(BIGNUM*) {
    return kestro_bn_shim::FromHex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
        "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
        "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
}
inline BIGNUM* BN_get_rfc3526_prime_2048(BIGNUM*) {
    return kestro_bn_shim::FromHex(
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
        "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
        "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
        "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
        "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
        "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
        "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF");
}

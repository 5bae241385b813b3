/*
 * Plays the server in a Diffie-Hellman exchange: it picks a private exponent, publishes its power
 * of the generator in a length-prefixed block, and raises the other side's public value to the
 * same exponent. The constructor fixes the key pair, so one peer can give out its block repeatedly
 * and answer many agreements. Bn owns each number and frees it.
 */
#include "dh_peer.h"

namespace kestro::test {

namespace {
// A 512-bit safe prime made once with `openssl prime -generate -safe -bits 512`.
const char* kPrime512 = "C91D0EC74AC755D2264D8D92459962D2A5210BB5644C6EACD72809075BB12003"
                        "523429F64D28739B7B281F42CE71E65D1394589C3A2A0381F308657752997A6B";

void append_number(Bytes& out, const Bytes& n) {
    // Two length bytes, high byte first: 64 is written as 00 40 and 256 as 01 00.
    out.push_back(static_cast<uint8_t>(n.size() >> 8));
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
}
} // namespace

Bn bn_from_hex(const char* hex) {
    BIGNUM* b = nullptr;
    // With b null, BN_hex2bn allocates the number, which Bn then owns.
    BN_hex2bn(&b, hex);
    return Bn(b);
}

Bytes bn_bytes(const BIGNUM* b) {
    // Minimal length: leading zero bytes are dropped, and zero gives an empty vector.
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

Bn group_prime(Group g) {
    switch (g) {
    case Group::Bits512:
        return bn_from_hex(kPrime512);
    case Group::Bits768:
        return Bn(BN_get_rfc2409_prime_768(nullptr));
    case Group::Bits1024:
        return Bn(BN_get_rfc2409_prime_1024(nullptr));
    case Group::Bits2048:
        return Bn(BN_get_rfc3526_prime_2048(nullptr));
    }
    return nullptr;
}

DhPeer::DhPeer(Bn p, unsigned long g)
    : p_(std::move(p)), g_(BN_new()), y_(BN_new()), gy_(BN_new()) {
    BN_set_word(g_.get(), g);
    BN_CTX* ctx = BN_CTX_new();
    BN_rand_range(y_.get(), p_.get());
    BN_mod_exp(gy_.get(), g_.get(), y_.get(), p_.get(), ctx);
    BN_CTX_free(ctx);
}

Bytes DhPeer::parameter_block(size_t leading_zeros) const {
    Bytes p(leading_zeros, 0);
    Bytes digits = bn_bytes(p_.get());
    p.insert(p.end(), digits.begin(), digits.end());
    return dh_block(p, bn_bytes(g_.get()), bn_bytes(gy_.get()));
}

Bytes DhPeer::shared_secret(const Bytes& token_public) const {
    Bn x(BN_bin2bn(token_public.data(), static_cast<int>(token_public.size()), nullptr));
    Bn k(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // (g^x)^y equals (g^y)^x mod P, so both sides reach the same secret.
    BN_mod_exp(k.get(), x.get(), y_.get(), p_.get(), ctx);
    BN_CTX_free(ctx);
    return bn_bytes(k.get());
}

Bytes dh_block(const Bytes& p, const Bytes& g, const Bytes& gy) {
    Bytes out;
    append_number(out, p);
    append_number(out, g);
    append_number(out, gy);
    return out;
}

} // namespace kestro::test

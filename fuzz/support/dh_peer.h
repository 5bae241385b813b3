// The server's half of the key agreement, over OpenSSL: the 768-bit group of RFC 2409 with
// generator 2 and a fixed private value, so that a fuzz target can speak the secure channel with
// the token without the token's own crypto on both sides.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include <openssl/bn.h>

namespace kestro::fuzz {

class DhPeer {
  public:
    DhPeer() {
        ctx_ = BN_CTX_new();
        p_ = BN_get_rfc2409_prime_768(nullptr);
        g_ = BN_new();
        y_ = BN_new();
        gy_ = BN_new();
        BN_set_word(g_, 2);
        unsigned char y[64];
        for (std::size_t i = 0; i < sizeof y; ++i)
            y[i] = static_cast<unsigned char>(0x5A ^ (i * 37));
        BN_bin2bn(y, sizeof y, y_);
        BN_mod_exp(gy_, g_, y_, p_, ctx_);
    }
    ~DhPeer() {
        BN_free(p_);
        BN_free(g_);
        BN_clear_free(y_);
        BN_free(gy_);
        BN_CTX_free(ctx_);
    }
    DhPeer(const DhPeer&) = delete;
    DhPeer& operator=(const DhPeer&) = delete;

    // Frame 1's body: P, G and GY, each with its 2-byte big-endian length.
    std::vector<unsigned char> ParamBlock() const {
        std::vector<unsigned char> block;
        for (const BIGNUM* n : {static_cast<const BIGNUM*>(p_), static_cast<const BIGNUM*>(g_),
                                static_cast<const BIGNUM*>(gy_)}) {
            const int len = BN_num_bytes(n);
            block.push_back(static_cast<unsigned char>(len >> 8));
            block.push_back(static_cast<unsigned char>(len));
            const std::size_t at = block.size();
            block.resize(at + static_cast<std::size_t>(len));
            BN_bn2bin(n, block.data() + at);
        }
        return block;
    }

    // The session key and IV for the token's public value: the shared secret's bytes (without
    // leading zeros), 0..15 the key and 16..31 the IV, zero-filled when shorter.
    bool Session(const unsigned char* pub, std::size_t len, unsigned char key[16],
                 unsigned char iv[16]) const {
        BIGNUM* x = BN_bin2bn(pub, static_cast<int>(len), nullptr);
        BIGNUM* k = BN_new();
        const bool ok = x && k && BN_mod_exp(k, x, y_, p_, ctx_) == 1;
        unsigned char secret[96] = {};
        if (ok && BN_num_bytes(k) <= static_cast<int>(sizeof secret))
            BN_bn2bin(k, secret);
        std::memcpy(key, secret, 16);
        std::memcpy(iv, secret + 16, 16);
        BN_free(x);
        BN_clear_free(k);
        return ok;
    }

  private:
    BN_CTX* ctx_;
    BIGNUM* p_;
    BIGNUM* g_;
    BIGNUM* y_;
    BIGNUM* gy_;
};

} // namespace kestro::fuzz

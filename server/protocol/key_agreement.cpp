/*
 * Runs one Diffie-Hellman exchange on OpenSSL big numbers. start draws the private y, computes GY
 * and serialises P, G and GY into the block that the peer needs; finish later combines the peer's
 * value with the kept p_ and y_ to fill a SessionKey. Both directions hold public values to the
 * same range check, inside_group. The object owns p_ and y_ until it is destroyed.
 */
#include "protocol/key_agreement.h"

#include <openssl/bn.h>

#include <cstring>

namespace otpd {

namespace {

// The length prefix has two bytes, so size must stay below 65536; 256 is written as 01 00.
void put_number(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), bytes, bytes + size);
}

// 1 < v < p-1
bool inside_group(const BIGNUM* v, const BIGNUM* p) {
    // Works on a copy so that p stays unchanged; if the copy fails, the value counts as outside.
    // With p = 23, the values 2 to 21 pass.
    BIGNUM* p_minus_1 = BN_dup(p);
    bool ok = p_minus_1 != nullptr && BN_sub_word(p_minus_1, 1) == 1 &&
              BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, p_minus_1) < 0;
    BN_free(p_minus_1);
    return ok;
}

} // namespace

std::unique_ptr<KeyAgreement> KeyAgreement::start(const DhGroup& group) {
    // Owning the object from here on lets its destructor free p_ and y_ when a later step fails.
    std::unique_ptr<KeyAgreement> self(new KeyAgreement());
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* g = BN_bin2bn(group.g.data(), static_cast<int>(group.g.size()), nullptr);
    BIGNUM* range = BN_new();
    BIGNUM* gy = BN_new();
    self->p_ = BN_bin2bn(group.p.data(), static_cast<int>(group.p.size()), nullptr);
    self->y_ = BN_secure_new();
    // The allocations are checked together, since the free calls below accept null. range becomes
    // p-3: with p = 23 the draw is 0 to 19, and adding 2 gives 2 to 21.
    bool ok = ctx != nullptr && g != nullptr && range != nullptr && gy != nullptr &&
              self->p_ != nullptr && self->y_ != nullptr && BN_copy(range, self->p_) != nullptr &&
              BN_sub_word(range, 3) == 1;
    if (ok) {
        BN_set_flags(self->y_, BN_FLG_CONSTTIME);
    }
    // y is uniform in [2, p-2]; a GY outside (1, p-1) would be refused by the token, so draw again.
    for (int attempt = 0; ok; ++attempt) {
        // The limit of 16 draws makes a group that never yields an acceptable GY fail instead of
        // looping forever.
        ok = attempt < 16 && BN_priv_rand_range(self->y_, range) == 1 &&
             BN_add_word(self->y_, 2) == 1 &&
             BN_mod_exp_mont_consttime(gy, g, self->y_, self->p_, ctx, nullptr) == 1;
        if (ok && inside_group(gy, self->p_)) {
            break;
        }
    }
    if (ok) {
        std::size_t p_size = group.p.size();
        std::vector<std::uint8_t> gy_bytes(p_size);
        // Padding keeps leading zero bytes, so GY always takes as many bytes as P.
        ok =
            BN_bn2binpad(gy, gy_bytes.data(), static_cast<int>(p_size)) == static_cast<int>(p_size);
        put_number(self->block_, group.p.data(), p_size);
        put_number(self->block_, group.g.data(), group.g.size());
        put_number(self->block_, gy_bytes.data(), gy_bytes.size());
    }
    BN_free(gy);
    BN_free(range);
    BN_free(g);
    BN_CTX_free(ctx);
    return ok ? std::move(self) : nullptr;
}

KeyAgreement::~KeyAgreement() {
    // y is the secret, so its memory is wiped before release; p is public.
    BN_clear_free(y_);
    BN_free(p_);
}

// out is written only when the outcome is ok.
AgreeOutcome KeyAgreement::finish(const std::uint8_t* pub, std::size_t size, SessionKey& out) {
    BIGNUM* peer = BN_bin2bn(pub, static_cast<int>(size), nullptr);
    if (peer == nullptr) {
        return AgreeOutcome::failed;
    }
    if (!inside_group(peer, p_)) {
        BN_free(peer);
        return AgreeOutcome::bad_public_value;
    }
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* k = BN_secure_new();
    AgreeOutcome outcome = AgreeOutcome::failed;
    kestro::SecretBytes<256> secret;
    if (ctx != nullptr && k != nullptr &&
        BN_mod_exp_mont_consttime(k, peer, y_, p_, ctx, nullptr) == 1) {
        // Leading zero bytes are not counted: with a 256-byte p, a K whose top byte is zero has
        // 255 bytes, and the key starts at its first non-zero byte.
        int k_size = BN_num_bytes(k);
        if (k_size < 32) {
            // The token would take bytes beyond its shared secret that the server cannot know.
            outcome = AgreeOutcome::short_secret;
        } else if (k_size <= static_cast<int>(secret.size()) &&
                   BN_bn2bin(k, secret.data()) == k_size) {
            std::memcpy(out.key.data(), secret.data(), 16);
            std::memcpy(out.iv.data(), secret.data() + 16, 16);
            outcome = AgreeOutcome::ok;
        }
    }
    BN_clear_free(k);
    BN_CTX_free(ctx);
    BN_free(peer);
    return outcome;
}

} // namespace otpd

/*
 * Supplies a Diffie-Hellman group from a built-in table or a PEM file, and judges whether a group
 * is strong enough. A group from a file is checked for size, primality and generator range before
 * it is returned, and is marked as not known to be safe. A table group skips those checks and
 * carries the opposite mark. The mark decides how far the strength check goes: the minimum size
 * applies either way, but only an unmarked group has the structure of its prime and generator
 * tested.
 */
#include "protocol/dh_group.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace otpd {

namespace {

// Safe primes (p = 2q + 1, q prime), all with generator 2. modp512 was generated for this server
// with `openssl prime -generate -safe -bits 512`; it is only for tests that want small, fast
// groups. The others are the Oakley groups of RFC 2409 (groups 1 and 2) and RFC 3526 (group 14).
struct NamedGroup {
    const char* name;
    const char* prime_hex;
};

constexpr NamedGroup kGroups[] = {
    {"modp512", "C0ABECBA93CDB4FDDF8561BE9DB1BED2A3BD34EA94872FD471718FD83D830F29"
                "0BD2F5BD5DB78088857BD26457EFE0FE280E40A998836DE8868F81C525CA97D7"},
    {"modp768", "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
                "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
                "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF"},
    {"modp1024", "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
                 "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
                 "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                 "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF"},
    {"modp2048", "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
                 "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
                 "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                 "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
                 "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
                 "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
                 "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
                 "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF"},
};

std::vector<std::uint8_t> to_bytes(const BIGNUM* n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// The token accepts moduli of 64 to 256 bytes; anything else it refuses before it answers.
bool usable_group(const BIGNUM* p, const BIGNUM* g, std::string& error) {
    int bytes = BN_num_bytes(p);
    if (bytes < 64 || bytes > 256) {
        error = "the prime must be 512 to 2048 bits long";
        return false;
    }
    // A failed allocation or an error inside the primality test also counts as not prime, so a
    // group that could not be checked is refused.
    BN_CTX* ctx = BN_CTX_new();
    bool prime = ctx != nullptr && BN_check_prime(p, ctx, nullptr) == 1;
    BN_CTX_free(ctx);
    if (!prime) {
        error = "the modulus is not prime";
        return false;
    }
    BIGNUM* p_minus_1 = BN_dup(p);
    // Both bounds are exclusive, because 1 generates only itself and p-1 only two elements,
    // leaving a shared secret almost no possible values. For p = 23, g may be 2 to 21.
    bool in_range = p_minus_1 != nullptr && BN_sub_word(p_minus_1, 1) == 1 &&
                    BN_cmp(g, BN_value_one()) > 0 && BN_cmp(g, p_minus_1) < 0;
    BN_free(p_minus_1);
    if (!in_range) {
        error = "the generator must lie between 1 and p-1";
        return false;
    }
    return true;
}

} // namespace

std::optional<DhGroup> named_dh_group(const std::string& name) {
    for (const auto& group : kGroups) {
        if (name != group.name) {
            continue;
        }
        // Starts null so that BN_hex2bn allocates the number, which is then freed here once its
        // bytes are copied.
        BIGNUM* p = nullptr;
        if (BN_hex2bn(&p, group.prime_hex) == 0) {
            return std::nullopt;
        }
        // The mark spares table groups the prime tests in strong_group but not its size limit, so
        // modp512 and modp768 still count as weak there.
        DhGroup out{to_bytes(p), {2}, true};
        BN_free(p);
        return out;
    }
    return std::nullopt;
}

bool strong_group(const DhGroup& group, std::string& error) {
    constexpr int kMinBits = 1024;
    BIGNUM* p = BN_bin2bn(group.p.data(), static_cast<int>(group.p.size()), nullptr);
    BIGNUM* g = BN_bin2bn(group.g.data(), static_cast<int>(group.g.size()), nullptr);
    BIGNUM* q = BN_new();
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // Set only by a branch that has accepted the group, so a failed allocation or calculation ends
    // as not strong.
    bool strong = false;
    if (p == nullptr || g == nullptr || q == nullptr || r == nullptr || ctx == nullptr) {
        error = "cannot check the group";
    } else if (BN_num_bits(p) < kMinBits) {
        error = "its prime has " + std::to_string(BN_num_bits(p)) + " bits, fewer than " +
                std::to_string(kMinBits);
    } else if (!group.known_safe) {
        // q = (p - 1) / 2 must be prime; then g, which lies between 1 and p-1, generates the
        // subgroup of order q or the whole group, unless g^q says otherwise.
        bool safe = BN_rshift1(q, p) == 1 && BN_check_prime(q, ctx, nullptr) == 1;
        BIGNUM* p_minus_1 = BN_dup(p);
        // For a safe prime g^q is 1 or p-1. With p = 23 and q = 11, 2^11 is 1, so 2 generates 11
        // elements, while 5^11 is 22, so 5 generates all 22. The values 1 and p-1 would pass this
        // test as well; it relies on usable_group having excluded them.
        bool large = safe && p_minus_1 != nullptr && BN_sub_word(p_minus_1, 1) == 1 &&
                     BN_mod_exp(r, g, q, p, ctx) == 1 &&
                     (BN_is_one(r) || BN_cmp(r, p_minus_1) == 0);
        BN_free(p_minus_1);
        if (!safe) {
            error = "its prime is not a safe prime ((p-1)/2 is not prime)";
        } else if (!large) {
            error = "its generator does not give a large subgroup";
        } else {
            strong = true;
        }
    } else {
        strong = true;
    }
    // OpenSSL's free functions ignore null, so this one exit also serves when only some of the
    // allocations succeeded.
    BN_CTX_free(ctx);
    BN_free(r);
    BN_free(q);
    BN_free(g);
    BN_free(p);
    return strong;
}

std::optional<DhGroup> load_dh_params(const std::string& path, std::string& error) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    EVP_PKEY* params = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    // Both start null so that the lookups below allocate them. If p is found and g is not, p is
    // still freed at the end.
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    std::optional<DhGroup> out;
    if (params == nullptr || EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p) != 1 ||
        EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g) != 1) {
        error = path + " holds no PEM DH parameters";
    } else if (usable_group(p, g, error)) {
        // Primality of p is established by now, but not that of (p-1)/2, so the group is left
        // unmarked and strong_group tests it in full.
        out = DhGroup{to_bytes(p), to_bytes(g), false};
    } else {
        error = path + ": " + error;
    }
    BN_free(p);
    BN_free(g);
    EVP_PKEY_free(params);
    return out;
}

} // namespace otpd

// The server's half of the key agreement, written with OpenSSL's big numbers: an independent
// peer for dhGen and the secure channel.
#pragma once

#include <memory>

#include "crypto_test_support.h"
#include "reference_bignum.h"

namespace kestro::test {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_hex(const char* hex);
Bytes bn_bytes(const BIGNUM* b);

// Groups of 64, 96, 128 and 256 bytes (RFC 2409 / RFC 3526 where they fit).
enum class Group { Bits512, Bits768, Bits1024, Bits2048 };
Bn group_prime(Group g);

class DhPeer {
  public:
    explicit DhPeer(Bn p, unsigned long g = 2);
    // P, G and GY as 2-byte-length-prefixed numbers; leading_zeros are put before P's bytes.
    Bytes parameter_block(size_t leading_zeros = 0) const;
    // The shared secret for the token's public value, big-endian without leading zeros.
    Bytes shared_secret(const Bytes& token_public) const;
    size_t modulus_size() const { return static_cast<size_t>(BN_num_bytes(p_.get())); }

  private:
    Bn p_, g_, y_, gy_;
};

// Length-prefixed block from raw numbers.
Bytes dh_block(const Bytes& p, const Bytes& g, const Bytes& gy);

} // namespace kestro::test

// The server's half of the ephemeral Diffie-Hellman exchange and the session key it yields.
#pragma once

#include "protocol/dh_group.h"

#include <kestro/common/secret.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct bignum_st BIGNUM;

namespace otpd {

struct SessionKey {
    kestro::SecretBytes<16> key;
    kestro::SecretBytes<16> iv;

    SessionKey() = default;
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
};

enum class AgreeOutcome { ok, bad_public_value, short_secret, failed };

class KeyAgreement {
  public:
    // Draws a fresh private value y and computes g^y mod p. Nothing if the group cannot be used.
    static std::unique_ptr<KeyAgreement> start(const DhGroup& group);
    ~KeyAgreement();
    KeyAgreement(const KeyAgreement&) = delete;
    KeyAgreement& operator=(const KeyAgreement&) = delete;

    // LP P LG G LY GY, each length two bytes big-endian; GY is written to the length of P.
    const std::vector<std::uint8_t>& parameter_block() const { return block_; }

    // K = pub^y mod p written big-endian without leading zero bytes, as the token writes it;
    // the session key is K[0..15], the IV K[16..31]. The peer's value must satisfy
    // 1 < pub < p-1, which rules out the values that force K into a tiny subgroup.
    AgreeOutcome finish(const std::uint8_t* pub, std::size_t size, SessionKey& out);

  private:
    KeyAgreement() = default;

    BIGNUM* p_ = nullptr;
    BIGNUM* y_ = nullptr;
    std::vector<std::uint8_t> block_;
};

} // namespace otpd

// The token's seed as the server holds it (wiped wherever it goes), and the byte strings the
// stores carry.
#pragma once

#include <kestro/common/secret.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace otpd {

constexpr std::size_t kSeedSize = 20;
using Seed = kestro::SecretBytes<kSeedSize>;
using Bytes = std::vector<std::uint8_t>;

} // namespace otpd

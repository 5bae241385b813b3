// The token's seed as the server holds it, and the byte strings the stores carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace otpd {

constexpr std::size_t kSeedSize = 20;
using Seed = std::array<std::uint8_t, kSeedSize>;
using Bytes = std::vector<std::uint8_t>;

} // namespace otpd

// The Diffie-Hellman group the server offers in its parameter block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

struct DhGroup {
    std::vector<std::uint8_t> p; // big-endian, no leading zero bytes
    std::vector<std::uint8_t> g;
    bool known_safe = false; // a published safe prime with a generator of a large subgroup
};

// Names accepted by --group.
constexpr const char* kGroupNames = "modp512, modp768, modp1024, modp2048";

std::optional<DhGroup> named_dh_group(const std::string& name);

// True for a group that may be offered without --allow-weak-group; false, with `error` saying
// why not, for a prime under 1024 bits, a prime that is not safe (p = 2q + 1 with q prime), or a
// generator of a small subgroup.
bool strong_group(const DhGroup& group, std::string& error);

// PEM "DH PARAMETERS" as `openssl dhparam` writes them.
std::optional<DhGroup> load_dh_params(const std::string& path, std::string& error);

} // namespace otpd

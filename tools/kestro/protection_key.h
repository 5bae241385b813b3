// Where the key behind the token store's data protection is kept, in the words kestro uses for
// it (doctor and protection-key share them).
#pragma once

#include <string>

#include "kestro/platform/protect.h"

namespace kestro::cli {

// "keyring", "key-file", "none" or "system".
std::string ProtectionKeyPlaceName(platform::ProtectionKeyPlace place);
// One line for people: where the key is and whether it can be reached now.
std::string DescribeProtectionKeyState(const platform::ProtectionKeyState& state);

} // namespace kestro::cli

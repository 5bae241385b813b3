// Times as the commands print them.
#pragma once

#include <cstdint>
#include <string>

namespace otpd {

// "2024-01-31 12:00:00 UTC"
std::string utc_text(std::int64_t unix_seconds);

} // namespace otpd

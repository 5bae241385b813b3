/*
 * Formats Unix seconds as UTC text to the second, whatever time zone the machine is in.
 */
#include "cli/user_time.h"

#include <ctime>

namespace otpd {

std::string utc_text(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

} // namespace otpd

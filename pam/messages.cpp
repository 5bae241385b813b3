#include "messages.h"

#include <ctime>

namespace pam_kestro {

namespace {

// "14:05" when `when` falls on the local day of `now`, else "2027-01-03 14:05"; empty when the
// time cannot be told.
std::string local_time_words(std::int64_t when, std::int64_t now) {
    // A lock that ends at 14:05:20 is still on at 14:05: the minute told is the first one at
    // which a passcode is checked again.
    std::time_t end = static_cast<std::time_t>(when + 59 - (when + 59) % 60);
    std::time_t today = static_cast<std::time_t>(now);
    std::tm end_tm{};
    std::tm now_tm{};
    // localtime_r: the host may be running other logins on other threads.
    if (localtime_r(&end, &end_tm) == nullptr || localtime_r(&today, &now_tm) == nullptr) {
        return {};
    }
    bool same_day = end_tm.tm_year == now_tm.tm_year && end_tm.tm_yday == now_tm.tm_yday;
    char text[32];
    std::size_t size =
        std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &end_tm);
    return std::string(text, size);
}

} // namespace

std::string refusal_words(const std::string& reason, std::int64_t locked_until, std::int64_t now) {
    if (reason == "replayed") {
        return "passcode already used; wait for the next one";
    }
    if (reason == "locked") {
        std::string until = locked_until > 0 ? local_time_words(locked_until, now) : "";
        if (until.empty()) {
            return "too many wrong passcodes: locked for now; ask an administrator to unlock";
        }
        return "too many wrong passcodes: locked until " + until;
    }
    if (reason == "out-of-range") {
        return "the token's clock is too far off; resynchronise it";
    }
    if (reason == "not-registered") {
        return "this token is not registered yet";
    }
    if (reason == "rate-limited") {
        return "too many attempts; try again in a minute";
    }
    // An unknown user hears what a wrong passcode hears, so the prompt does not tell who is
    // enrolled.
    return "wrong passcode";
}

} // namespace pam_kestro

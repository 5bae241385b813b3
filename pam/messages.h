// What the module tells the user of a refusal, through the application's conversation.
#pragma once

#include <cstdint>
#include <string>

namespace pam_kestro {

// The words for the server's refusal `reason`. `locked_until` is the lock's end the server gave
// for a locked user (unix seconds; 0 when it gave none, as older servers do) and `now` the time
// of asking; the end is told in this host's local time, with the date when it is not today.
std::string refusal_words(const std::string& reason, std::int64_t locked_until, std::int64_t now);

} // namespace pam_kestro

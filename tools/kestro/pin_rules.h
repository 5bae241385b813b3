// What kestro accepts as a new PIN. The token takes the first 6 bytes of a PIN in its code page
// and fills a shorter one with spaces, and a character that code page lacks becomes '?'. So a
// short PIN, one ending in spaces, or one with such characters is weaker than it looks (every
// emoji PIN is "??????"), and only the first 6 bytes of a longer one count. The agent keeps
// accepting what it always accepted; the rules are kestro's own.
#pragma once

#include <string>

namespace kestro::cli {

inline constexpr std::size_t kCountedPinBytes = 6;

struct PinCheck {
    bool accepted = false;
    std::string why;     // when refused: what is wrong and what to do
    std::string warning; // when accepted: a note for the user, or empty
};

PinCheck CheckNewPin(const std::string& utf8);

} // namespace kestro::cli

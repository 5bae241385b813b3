// What other users see of a process's arguments: /proc/PID/cmdline, and ps reading it.
#pragma once

#include <cstddef>
#include <cstring>

namespace kestro {

// Overwrites one word of the process's own argument vector in place with 'x', so that the
// process list stops showing the secret it held. The length stays, so the words around it read
// as before; the copies the program made of the word are its own to wipe.
inline void HideArgument(char* word) {
    std::memset(word, 'x', std::strlen(word));
}

// The same for the `count` characters at `text`, a secret inside a word (a password in a URL).
inline void HideArgument(char* text, std::size_t count) {
    std::memset(text, 'x', count);
}

} // namespace kestro

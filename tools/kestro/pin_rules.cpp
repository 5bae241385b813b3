/*
 * Judges a new PIN by the bytes it becomes in the token's code page rather than by the characters
 * typed, and returns at the first rule it breaks.
 */
#include "pin_rules.h"

#include <vector>

#include "kestro/platform/codepage.h"
#include "text.h"

namespace kestro::cli {

PinCheck CheckNewPin(const std::string& utf8) {
    PinCheck check;
    std::u16string wide = Utf8ToUtf16(utf8);
    std::vector<char> ansi;
    const std::size_t bytes = platform::WideToAnsi(wide.c_str(), ansi);
    std::u16string back = platform::AnsiToWide(std::string_view(ansi.data(), bytes));
    // A character the code page lacks does not survive the trip there and back, so the two strings
    // differ.
    const bool fits = back == wide && wide.find(u'\0') == std::u16string::npos;
    // Trailing spaces inside the counted bytes are the same as the filling of a shorter PIN.
    std::size_t counted = bytes < kCountedPinBytes ? bytes : kCountedPinBytes;
    // "abcde " drops from 6 to 5 and is refused below, while "abc123  " stays at 6 because the cut
    // to 6 bytes comes first.
    while (counted > 0 && ansi[counted - 1] == ' ')
        --counted;
    // Wiped before the first return; later steps need only the counts.
    Wipe(wide);
    Wipe(back);
    Wipe(ansi);
    if (!fits) {
        check.why = "the PIN has characters the token's code page cannot hold (each would become "
                    "'?', so different PINs would be the same): use letters, digits and signs "
                    "on a plain keyboard";
        return check;
    }
    if (counted < kCountedPinBytes) {
        check.why = "the PIN is shorter than 6 characters (trailing spaces do not count): "
                    "choose one of at least 6";
        return check;
    }
    check.accepted = true;
    if (bytes > kCountedPinBytes)
        check.warning = "only the first 6 characters of the PIN count (6 bytes in the token's "
                        "code page): any PIN that begins with them opens the token";
    return check;
}

} // namespace kestro::cli

// The process's ANSI code page, which every text inside the token is handled in.
// Windows: CP_ACP. Elsewhere: code page 949 (Korean), the code page of the token's own texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::platform {

// Converts UTF-16 text, read up to its first NUL unit (a null pointer is the empty text), to the
// ANSI code page; a character the code page lacks becomes the code page's default character '?'.
// out is replaced by the bytes followed by one NUL; returns the byte count without the NUL.
// Callers that convert a secret wipe out when they are done.
std::size_t WideToAnsi(const char16_t* text, std::vector<char>& out);

// Converts ANSI code page bytes (all of them; no NUL handling) to UTF-16. Elsewhere than on
// Windows, each byte that begins no valid character becomes one '?'.
std::u16string AnsiToWide(std::string_view ansi);

// Converts code page 949 bytes to UTF-16 whatever the ANSI code page is: for the token's own
// Korean texts.
std::u16string Cp949ToWide(std::string_view cp949);

} // namespace kestro::platform

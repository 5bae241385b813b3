// Code page 949, the encoding of the token's text fields on the wire. The database and the
// command line speak UTF-8.
#pragma once

#include <kestro/common/secret.h>

#include <optional>
#include <string>
#include <string_view>

namespace otpd {

// Nothing when the text holds a character code page 949 has not (or is not valid UTF-8).
std::optional<std::string> utf8_to_cp949(std::string_view utf8);

// Nothing when the bytes are not valid code page 949.
std::optional<std::string> cp949_to_utf8(std::string_view cp949);

// The same two for a secret (an authorization code): false, and `out` empty, when the text does
// not convert; no part of it is left elsewhere either way.
bool utf8_to_cp949(std::string_view utf8, kestro::Secret& out);
bool cp949_to_utf8(std::string_view cp949, kestro::Secret& out);

} // namespace otpd

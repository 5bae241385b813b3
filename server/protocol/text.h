// Small text helpers for fixed-width protocol fields and for log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace otpd {

// A space-filled fixed-width field without its trailing spaces.
std::string trim_field(const std::uint8_t* field, std::size_t width);

// Bytes below 0x20 and DEL; the protocol fields and the database never hold them.
bool has_control_bytes(std::string_view text);

// A peer-supplied text made safe for one log line: control bytes become \xNN.
std::string printable(std::string_view text);

// Upper-case hex, two characters per byte, high half first.
void hex_upper(const std::uint8_t* bytes, std::size_t count, char* out);

// The value of one hex digit of either case; -1 for any other character.
int hex_value(char c);

} // namespace otpd

/*
 * Locale-free helpers that compare and convert single bytes by their ASCII values, leaving buffer
 * sizes to the caller.
 */
#include "protocol/text.h"

#include <cstdio>

namespace otpd {

std::string trim_field(const std::uint8_t* field, std::size_t width) {
    std::size_t end = width;
    while (end > 0 && field[end - 1] == ' ') {
        --end;
    }
    return std::string(reinterpret_cast<const char*>(field), end);
}

bool has_control_bytes(std::string_view text) {
    // Read as unsigned, since where char is signed the bytes from 0x80 up would compare below 0x20
    // and count as control bytes.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too, as \x5C, so a literal \x0A in the input stays distinct
        // from an escaped newline.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Fills exactly 2 * count characters and adds no terminator.
void hex_upper(const std::uint8_t* bytes, std::size_t count, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace otpd

/*
 * Fills and reads the fixed-width fields of the token's records; short text is padded with spaces,
 * long text is cut at the width, and no input is reported as an error.
 */
#include "kestro/agent/records.h"

#include <cstring>

namespace kestro::agent {

void FillField(unsigned char* field, std::size_t width, std::string_view text) {
    std::memset(field, ' ', width);
    std::size_t n = text.size() < width ? text.size() : width;
    if (n > 0)
        std::memcpy(field, text.data(), n);
}

void BuildKeyInput(std::string_view pin, std::string_view key, unsigned char out[kKeyInputSize]) {
    FillField(out, kPinFieldSize, pin);
    FillField(out + kPinFieldSize, kKeyFieldSize, key);
}

// Parses as strtol would, but within two bytes: "06" gives 6, " 7" gives 7, "-5" gives -5 and "x1"
// gives 0.
int ReadTwoDigitField(const unsigned char field[2]) {
    std::size_t i = 0;
    // The same white space set as strtol in the C locale.
    while (i < 2 && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < 2 && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    int value = 0;
    while (i < 2 && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + (field[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

// Unknown codes fall back to 60, so PasscodeCounter never divides by 0.
int TimeStepSeconds(unsigned char code) {
    if (code == '1')
        return 30;
    if (code == '2')
        return 15;
    return 60;
}

} // namespace kestro::agent

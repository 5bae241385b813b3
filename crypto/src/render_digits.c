/*
 * Writes the low decimal digits of value, zero-padded: 42 at width 6 becomes "000042".
 */
#include "otp_digits.h"

void render_digits(char* out, uint32_t value, int digits) {
    if (out == 0 || digits < 0) {
        return;
    }
    out[digits] = '\0';
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
}

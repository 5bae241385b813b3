// The registration request, laid out field by field over a record of spaces.
#include <cstring>

#include "kestro/agent/registration_protocol.h"

namespace kestro::agent {
namespace {

void Put(unsigned char* out, std::size_t offset, std::string_view text) {
    std::memcpy(out + offset, text.data(), text.size());
}

// Two decimal digits of value (0 to 99).
void PutTwoDigits(unsigned char* out, std::size_t offset, int value) {
    out[offset] = static_cast<unsigned char>('0' + value / 10 % 10);
    out[offset + 1] = static_cast<unsigned char>('0' + value % 10);
}

// The clock's fields as a date or time digit pair; anything outside 0 to 99 (a clock that
// cannot be) is taken modulo 100 so the field stays six digits.
int Pair(int value) {
    return ((value % 100) + 100) % 100;
}

} // namespace

bool BuildRegistrationRequest(std::string_view id, std::string_view authCode,
                              const platform::CalendarTime& now, unsigned char out[kRequestSize]) {
    if (id.size() > kRequestIdSize || authCode.size() > kRequestAuthSize)
        return false;
    std::memset(out, ' ', kRequestSize);
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = 42;
    Put(out, 4, "CM008");
    Put(out, 9, "1");
    Put(out, 24, "P00");
    Put(out, 27, "generic");
    Put(out, 42, "010001");
    Put(out, 48, "6802011212121");
    Put(out, 61, "PB0000");
    // The date is the last two digits of the year, then month and day.
    PutTwoDigits(out, kRequestDateOffset, Pair(now.year));
    PutTwoDigits(out, kRequestDateOffset + 2, Pair(now.month));
    PutTwoDigits(out, kRequestDateOffset + 4, Pair(now.day));
    PutTwoDigits(out, kRequestTimeOffset, Pair(now.hour));
    PutTwoDigits(out, kRequestTimeOffset + 2, Pair(now.minute));
    PutTwoDigits(out, kRequestTimeOffset + 4, Pair(now.second));
    Put(out, 79, "1");
    Put(out, 80, "0023");
    Put(out, kRequestIdOffset, id);
    Put(out, kRequestAuthOffset, authCode);
    return true;
}

} // namespace kestro::agent

// The request laid out from any identifier and authorization code a caller passes (their ANSI
// forms): refused when either does not fit its field, otherwise the fixed fields stand and
// both texts sit space-filled at 94 and 126.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kestro/agent/registration_protocol.h"
#include "support/fuzz_check.h"

namespace agent = kestro::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256)
        return 0;
    const size_t idLength = data[0] <= size - 1 ? data[0] : size - 1;
    const std::string_view id(reinterpret_cast<const char*>(data + 1), idLength);
    const std::string_view code(reinterpret_cast<const char*>(data + 1 + idLength),
                                size - 1 - idLength);
    unsigned char out[agent::kRequestSize];
    std::memset(out, 0xEE, sizeof out);
    const kestro::platform::CalendarTime now{2026, 12, 22, 23, 59, 58, 999};
    const bool ok = agent::BuildRegistrationRequest(id, code, now, out);
    if (id.size() > agent::kRequestIdSize || code.size() > agent::kRequestAuthSize) {
        FUZZ_CHECK(!ok);
        for (unsigned char c : out)
            FUZZ_CHECK(c == 0xEE);
        return 0;
    }
    FUZZ_CHECK(ok);
    FUZZ_CHECK(out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 42);
    FUZZ_CHECK(std::memcmp(out + 61, "PB0000", 6) == 0);
    FUZZ_CHECK(std::memcmp(out + 67, "261222235958", 12) == 0);
    FUZZ_CHECK(std::memcmp(out + agent::kRequestIdOffset, id.data(), id.size()) == 0);
    for (size_t i = id.size(); i < agent::kRequestIdSize; ++i)
        FUZZ_CHECK(out[agent::kRequestIdOffset + i] == ' ');
    FUZZ_CHECK(std::memcmp(out + agent::kRequestAuthOffset, code.data(), code.size()) == 0);
    for (size_t i = code.size(); i < agent::kRequestAuthSize; ++i)
        FUZZ_CHECK(out[agent::kRequestAuthOffset + i] == ' ');
    return 0;
}

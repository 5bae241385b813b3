// The protected form SharedKey is kept in: anyone who can write the store can put any bytes
// there. Bytes that were never protected here must not open; a form protected here opens to
// exactly what was protected, and the same form with any byte changed, cut short or lengthened
// must not open.
//
// Input: mode (0 any bytes as a form, else protect), an edit position, an edit mask, the data.
#include <cstdint>
#include <vector>

#include "kestro/platform/protect.h"
#include "support/fuzz_check.h"

namespace platform = kestro::platform;
using Bytes = std::vector<unsigned char>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 1024)
        return 0;
    static const bool home = (kestro::fuzz::UseFreshStore(), true);
    (void)home;
    const uint8_t mode = data[0];
    const uint8_t position = data[1];
    const uint8_t mask = data[2];
    const Bytes payload(data + 3, data + size);

    Bytes out = {1, 2, 3};
    if (mode % 2 == 0) {
        FUZZ_CHECK(!platform::UnprotectData(payload.data(), payload.size(), out));
        FUZZ_CHECK(out.empty());
        return 0;
    }

    Bytes form;
    if (!platform::ProtectData(payload.data(), payload.size(), form)) {
        // Only data too long for a store value is refused.
        FUZZ_CHECK(payload.size() > 400);
        return 0;
    }
    FUZZ_CHECK(form.size() > payload.size());
    FUZZ_CHECK(platform::UnprotectData(form.data(), form.size(), out));
    FUZZ_CHECK(out == payload);

    Bytes damaged = form;
    switch ((mode >> 1) % 3) {
    case 0:
        damaged[position % damaged.size()] ^= mask ? mask : 0x01;
        break;
    case 1:
        damaged.resize(position % damaged.size());
        break;
    default:
        damaged.push_back(mask);
        break;
    }
    // Exactly sized, so that ASan sees a read past a cut form.
    const Bytes exact(damaged.begin(), damaged.end());
    FUZZ_CHECK(!platform::UnprotectData(exact.data(), exact.size(), out));
    FUZZ_CHECK(out.empty());
    return 0;
}

// The conversions every text passes through: arguments from UTF-16 to the ANSI code page (949
// here), EnvInfo and the token's own texts back to UTF-16. Any units (NULs, lone surrogates,
// characters code page 949 lacks) and any bytes must give well-formed results of bounded size;
// text made of characters the code page has (ASCII and every Hangul syllable) survives the
// round trip unchanged.
//
// Input: mode (0 UTF-16 units, 1 code page bytes, 2 a round trip of mappable characters), then
// the data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/platform/codepage.h"
#include "support/fuzz_check.h"

namespace platform = kestro::platform;

namespace {

void CheckAnsi(const std::u16string& units) {
    std::vector<char> out = {'x'};
    const std::size_t n = platform::WideToAnsi(units.c_str(), out);
    FUZZ_CHECK(out.size() == n + 1 && out[n] == 0);
    for (std::size_t i = 0; i < n; ++i)
        FUZZ_CHECK(out[i] != 0);
    // Up to the first NUL only, and at most two bytes per unit.
    const std::size_t unitsBeforeNul = std::u16string_view(units.c_str()).size();
    FUZZ_CHECK(n <= 2 * unitsBeforeNul);
    // ASCII stays itself.
    bool ascii = true;
    for (std::size_t i = 0; i < unitsBeforeNul; ++i)
        ascii = ascii && units[i] < 0x80;
    if (ascii) {
        FUZZ_CHECK(n == unitsBeforeNul);
        for (std::size_t i = 0; i < n; ++i)
            FUZZ_CHECK(out[i] == static_cast<char>(units[i]));
    }
    // Whatever came out reads back as text of no more units than bytes.
    FUZZ_CHECK(platform::AnsiToWide(std::string_view(out.data(), n)).size() <= n);
}

void CheckWide(std::string_view bytes) {
    const std::u16string wide = platform::AnsiToWide(bytes);
    FUZZ_CHECK(wide.size() <= bytes.size());
    const std::u16string korean = platform::Cp949ToWide(bytes);
    FUZZ_CHECK(korean.size() <= bytes.size());
    bool ascii = true;
    for (char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        FUZZ_CHECK(wide.size() == bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i)
            FUZZ_CHECK(wide[i] == static_cast<char16_t>(bytes[i]));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096)
        return 0;
    const uint8_t mode = data[0] % 3;
    if (mode == 0) {
        std::u16string units;
        for (size_t i = 1; i + 1 < size; i += 2)
            units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        CheckAnsi(units);
    } else if (mode == 1) {
        // Exactly sized, so that ASan sees a read past the bytes.
        const std::vector<char> bytes(data + 1, data + size);
        CheckWide(std::string_view(bytes.data(), bytes.size()));
    } else {
        // Two bytes per character: below 0x80 a printable ASCII one, else a Hangul syllable.
        std::u16string text;
        for (size_t i = 1; i + 1 < size; i += 2) {
            const unsigned v = data[i] | data[i + 1] << 8;
            text.push_back(v < 0x80 * 256 ? static_cast<char16_t>(0x20 + v % 0x5F)
                                          : static_cast<char16_t>(0xAC00 + v % 11172));
        }
        std::vector<char> ansi;
        const std::size_t n = platform::WideToAnsi(text.c_str(), ansi);
        FUZZ_CHECK(platform::AnsiToWide(std::string_view(ansi.data(), n)) == text);
        FUZZ_CHECK(platform::Cp949ToWide(std::string_view(ansi.data(), n)) == text);
    }
    return 0;
}

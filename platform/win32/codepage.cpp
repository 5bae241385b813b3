// Text conversion between UTF-16 and the process's ANSI code page (CP_ACP), and from code page
// 949 for the token's own Korean texts, which must read right on any ANSI code page.
#include "kestro/platform/codepage.h"

#include <climits>
#include <windows.h>

namespace kestro::platform {
namespace {

constexpr UINT kKoreanCodePage = 949;

std::u16string BytesToWide(UINT codePage, std::string_view bytes) {
    std::u16string wide;
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX))
        return wide;
    const int count = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(codePage, 0, bytes.data(), count, nullptr, 0);
    if (units <= 0)
        return wide;
    wide.resize(static_cast<std::size_t>(units));
    const int written = MultiByteToWideChar(codePage, 0, bytes.data(), count,
                                            reinterpret_cast<LPWSTR>(wide.data()), units);
    wide.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return wide;
}

} // namespace

std::size_t WideToAnsi(const char16_t* text, std::vector<char>& out) {
    std::size_t count = 0;
    if (text)
        while (text[count] != 0)
            ++count;
    // Two bytes per unit plus two always hold the result, so the conversion needs no second
    // pass and, when the caller reserved that much, out is never moved (no stray copies of a
    // PIN in freed memory).
    if (count > static_cast<std::size_t>(INT_MAX / 2 - 1)) {
        out.assign(1, '\0');
        return 0;
    }
    const int capacity = static_cast<int>(2 * count + 2);
    out.resize(static_cast<std::size_t>(capacity));
    int written = 0;
    if (count > 0) {
        written =
            WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(text), static_cast<int>(count),
                                out.data(), capacity, nullptr, nullptr);
        if (written < 0)
            written = 0;
    }
    out[static_cast<std::size_t>(written)] = '\0';
    out.resize(static_cast<std::size_t>(written) + 1);
    return static_cast<std::size_t>(written);
}

std::u16string AnsiToWide(std::string_view ansi) {
    return BytesToWide(CP_ACP, ansi);
}

std::u16string Cp949ToWide(std::string_view cp949) {
    return BytesToWide(kKoreanCodePage, cp949);
}

} // namespace kestro::platform

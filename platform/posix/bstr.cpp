#include "kestro/platform/automation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A BSTR points just past a 32-bit byte count and is followed by one NUL unit, so callers that
// treat it as a plain NUL-terminated UTF-16 string and callers that trust the count both work.
namespace {

constexpr std::size_t kPrefixBytes = sizeof(std::uint32_t);

std::uint32_t* PrefixOf(BSTR text) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(text) - kPrefixBytes);
}

} // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // The byte count has to fit its 32-bit prefix.
    if (length > UINT32_MAX / sizeof(OLECHAR))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefixBytes + bytes + sizeof(OLECHAR)));
    if (!block)
        return nullptr;
    const auto count = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &count, kPrefixBytes);
    auto* units = reinterpret_cast<BSTR>(block + kPrefixBytes);
    if (text)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = u'\0';
    return units;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text)
        return nullptr;
    std::size_t length = 0;
    while (text[length] != u'\0')
        ++length;
    if (length > UINT32_MAX / sizeof(OLECHAR))
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

UINT SysStringLen(BSTR text) {
    if (!text)
        return 0;
    return *PrefixOf(text) / sizeof(OLECHAR);
}

void SysFreeString(BSTR text) {
    if (text)
        std::free(PrefixOf(text));
}

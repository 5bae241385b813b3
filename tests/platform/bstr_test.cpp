/*
 * Checks length-prefixed BSTR strings and the clearing of a VARIANT against the memory itself.
 * Each string is allocated, its prefix, text and terminator are read, and it is freed in the same
 * test, so a leak checker can tell what was left behind. The VARIANT test reuses one variable,
 * which works because each clear sets it back to VT_EMPTY.
 */
#include "kestro/platform/automation.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// The pointer refers to the first character, so the count sits in the four bytes before it. text
// must not be null.
std::uint32_t PrefixOf(BSTR text) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - 4, 4);
    return bytes;
}

TEST(Bstr, CarriesByteCountPrefixAndTerminator) {
    BSTR text = SysAllocString(u"OTP\u00e9");
    ASSERT_NE(text, nullptr);
    // Four UTF-16 units of two bytes give 8; the terminator is not counted.
    EXPECT_EQ(PrefixOf(text), 8u);
    EXPECT_EQ(SysStringLen(text), 4u);
    EXPECT_EQ(text[4], u'\0');
    EXPECT_EQ(std::u16string(text), u"OTP\u00e9");
    SysFreeString(text);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(PrefixOf(empty), 0u);
    EXPECT_EQ(empty[0], u'\0');
    SysFreeString(empty);
}

TEST(Bstr, LengthFormKeepsEmbeddedNulAndZeroesWithoutText) {
    const char16_t source[] = {u'a', u'b', u'\0', u'c', u'd'};
    BSTR text = SysAllocStringLen(source, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(std::u16string(text, 5), std::u16string(source, 5));
    EXPECT_EQ(text[5], u'\0');
    SysFreeString(text);

    BSTR blank = SysAllocStringLen(nullptr, 7);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 7u);
    // Index 7 is the terminator, after the seven zeroed units.
    for (UINT i = 0; i <= 7; ++i)
        EXPECT_EQ(blank[i], u'\0') << i;
    SysFreeString(blank);
}

TEST(Bstr, NullAndOversizedRequests) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    // 2^31 units would need a byte count of 2^32.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

struct CountingUnknown : IUnknown {
    int releases = 0;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return static_cast<ULONG>(++releases); }
};

TEST(Variant, ClearReleasesWhatItOwnsAndLeavesReferencesAlone) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"secret");
    EXPECT_EQ(VariantClear(&v), S_OK); // ASan reports the string if it is not freed
    EXPECT_EQ(v.vt, VT_EMPTY);

    // Lives on the stack: Release only counts, so clearing cannot delete it.
    CountingUnknown unknown;
    v.vt = VT_UNKNOWN;
    v.punkVal = &unknown;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(unknown.releases, 1);

    BSTR owned = SysAllocString(u"kept");
    // With VT_BYREF the variant merely points at the caller's BSTR, so the caller still frees it.
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = &owned;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(std::u16string(owned), u"kept");
    SysFreeString(owned);

    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

} // namespace

// VariantChangeTypeEx to VT_I4 in the type library's locale: numbers, dates and currency rounded
// half to even, booleans, texts as the automation library parses them. The same table runs on
// Linux against the project's conversion and under Wine against the platform's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kestro/platform/automation.h"

#ifndef OLESTR
// Used only where the platform headers do not define OLESTR; there OLECHAR strings are UTF-16
// literals.
#define OLESTR(text) u##text
#endif

namespace {

// Fixed so that the text rows do not depend on the machine's settings: this locale makes the comma
// a thousands separator, the point a decimal one and the dollar the currency sign.
constexpr LCID kUsEnglish = 0x0409;

// One row of the table. The number is compared only when the conversion succeeds, so the 0 in
// failing rows is not an expectation.
struct Case {
    const char* what;
    VARIANT value;
    HRESULT hr;
    LONG number;
};

VARIANT Of(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT R8(double d) {
    VARIANT v = Of(VT_R8);
    v.dblVal = d;
    return v;
}
// Currency is a 64-bit integer in ten-thousandths, so 25000 units are 2.5.
VARIANT Cy(std::int64_t units) {
    VARIANT v = Of(VT_CY);
    v.cyVal.int64 = units;
    return v;
}
// Allocates a BSTR that the loop in ToI4 frees when it clears the row's value.
VARIANT Text(const OLECHAR* text) {
    VARIANT v = Of(VT_BSTR);
    v.bstrVal = SysAllocString(text);
    return v;
}

TEST(VariantConversionTable, ToI4) {
    VARIANT date = Of(VT_DATE);
    // The half is noon. 45001.5 lies midway between two days and goes to the even one, 45002.
    date.date = 45001.5;
    VARIANT yes = Of(VT_BOOL);
    yes.boolVal = VARIANT_TRUE;
    VARIANT big = Of(VT_I8);
    // One more than a LONG can hold, while the value below it is exactly the least LONG and must
    // pass.
    big.llVal = 2147483648LL;
    VARIANT least = Of(VT_I8);
    least.llVal = -2147483648LL;
    VARIANT r4 = Of(VT_R4);
    r4.fltVal = 1.5f;
    // Rounding comes before the range check. 2147483647.5 rounds to 2147483648 and overflows, yet
    // -2147483648.5 rounds to the even -2147483648 and fits. Currency of -25001 units is -2.5001,
    // just past the half, so it gives -3. Eight hexadecimal digits are taken as a 32-bit pattern,
    // so &HFFFFFFFF is -1 and no overflow.
    Case cases[] = {
        {"2.5 to even", R8(2.5), S_OK, 2},
        {"3.5 to even", R8(3.5), S_OK, 4},
        {"-2.5 to even", R8(-2.5), S_OK, -2},
        {"2.4999", R8(2.4999), S_OK, 2},
        {"just below the range's end", R8(2147483647.4), S_OK, 2147483647},
        {"rounded past the range", R8(2147483647.5), DISP_E_OVERFLOW, 0},
        {"rounded to the least", R8(-2147483648.5), S_OK, INT32_MIN},
        {"below the least", R8(-2147483648.6), DISP_E_OVERFLOW, 0},
        {"VT_R4 1.5", r4, S_OK, 2},
        {"currency 2.5", Cy(25000), S_OK, 2},
        {"currency 3.5", Cy(35000), S_OK, 4},
        {"currency -2.5001", Cy(-25001), S_OK, -3},
        {"currency past the range", Cy(21474836475000LL), DISP_E_OVERFLOW, 0},
        {"a date at noon, to even", date, S_OK, 45002},
        {"true", yes, S_OK, -1},
        {"VT_EMPTY", Of(VT_EMPTY), S_OK, 0},
        {"VT_NULL", Of(VT_NULL), DISP_E_TYPEMISMATCH, 0},
        {"VT_I8 2^31", big, DISP_E_OVERFLOW, 0},
        {"VT_I8 -2^31", least, S_OK, INT32_MIN},
        {"text", Text(OLESTR("12")), S_OK, 12},
        {"text with blanks", Text(OLESTR(" 12 ")), S_OK, 12},
        {"text with a sign", Text(OLESTR("-12")), S_OK, -12},
        {"text 12.5 to even", Text(OLESTR("12.5")), S_OK, 12},
        {"text 13.5 to even", Text(OLESTR("13.5")), S_OK, 14},
        {"text with an exponent", Text(OLESTR("1e3")), S_OK, 1000},
        {"text in hexadecimal", Text(OLESTR("&H10")), S_OK, 16},
        {"text in octal", Text(OLESTR("&O17")), S_OK, 15},
        {"text &HFFFFFFFF", Text(OLESTR("&HFFFFFFFF")), S_OK, -1},
        {"text with thousands", Text(OLESTR("1,000")), S_OK, 1000},
        {"text in parentheses", Text(OLESTR("(5)")), S_OK, -5},
        {"text with a trailing sign", Text(OLESTR("5-")), S_OK, -5},
        {"text with a dollar", Text(OLESTR("$5")), S_OK, 5},
        {"text 0x10", Text(OLESTR("0x10")), DISP_E_TYPEMISMATCH, 0},
        {"text 12abc", Text(OLESTR("12abc")), DISP_E_TYPEMISMATCH, 0},
        {"empty text", Text(OLESTR("")), DISP_E_TYPEMISMATCH, 0},
        {"text past the range", Text(OLESTR("2147483648")), DISP_E_OVERFLOW, 0},
        {"text 1 2", Text(OLESTR("1 2")), DISP_E_TYPEMISMATCH, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        VARIANT out;
        VariantInit(&out);
        const HRESULT hr = VariantChangeTypeEx(&out, &c.value, kUsEnglish, 0, VT_I4);
        EXPECT_EQ(static_cast<std::uint32_t>(hr), static_cast<std::uint32_t>(c.hr));
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(out.vt, VT_I4);
            EXPECT_EQ(out.lVal, c.number);
        }
        VariantClear(&out);
        // Frees the strings made by Text, which is why the loop takes each row by non-const
        // reference.
        VariantClear(&c.value);
    }
}

TEST(VariantConversionTable, InPlaceAndToInt) {
    VARIANT v = Of(VT_R8);
    v.dblVal = 3.5;
    // Source and destination are the same variant, so the old value must be read before the new
    // one is written. 3.5 rounds to the even 4, and the type must be VT_INT as asked, not VT_I4.
    ASSERT_EQ(VariantChangeTypeEx(&v, &v, kUsEnglish, 0, VT_INT), S_OK);
    EXPECT_EQ(v.vt, VT_INT);
    EXPECT_EQ(v.intVal, 4);
    VARIANT text = Of(VT_I4);
    text.lVal = -7;
    // Here the in-place result is a newly allocated string, which the test then owns. "-7" has
    // length 2, since SysStringLen leaves out the terminator.
    ASSERT_EQ(VariantChangeTypeEx(&text, &text, kUsEnglish, 0, VT_BSTR), S_OK);
    ASSERT_EQ(text.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(text.bstrVal), 2u);
    EXPECT_EQ(text.bstrVal[0], '-');
    VariantClear(&text);
}

} // namespace

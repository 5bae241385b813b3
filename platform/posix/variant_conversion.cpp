// VariantChangeType for the targets calls by name need: VT_BSTR, VT_I4 and VT_INT. The rules and
// texts are those of the platform's automation library in US English, as measured against it:
//   numbers     integers in decimal; VT_R4 as "%.7G", VT_R8 as "%.15G" ("1.5", "1E+15", "-INF"),
//               a negative zero as "0"; VT_CY and VT_DECIMAL without trailing zeros ("12.5")
//   booleans    the number: "-1" and "0"
//   dates       "M/D/YYYY h:mm:ss AM", the date alone at midnight, the time alone on day 0;
//               before the year 100 or from the year 10000 on: E_INVALIDARG
//   to integer  rounded half to even; out of range: DISP_E_OVERFLOW; texts as the automation
//               library parses them ("1,000", "&H10", "(5)", "1e3")
//   objects     their default value (DISPID_VALUE), converted in turn
//   VT_NULL, VT_ERROR, VT_UNKNOWN, a bare VT_VARIANT, records and arrays: DISP_E_TYPEMISMATCH;
//   what is no variant type at all: DISP_E_BADVARTYPE
#include "kestro/platform/automation.h"
#include "kestro/platform/variant_reference.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Text = std::u16string;

bool IsVariantType(VARTYPE vt) {
    if (vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY))
        return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (base == VT_EMPTY || base == VT_NULL)
        // A reference to nothing, or to "no value", is no variant.
        return (vt & VT_BYREF) == 0;
    return kestro::platform::HoldsValueType(base);
}

// The value a by-reference variant points at, as a variant of its own (not owning anything).
HRESULT Dereference(const VARIANT& v, VARIANT& out) {
    return kestro::platform::DereferenceVariant(v, out, IsVariantType);
}

Text Ascii(const char* text) {
    Text out;
    for (; *text; ++text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
    return out;
}

Text Decimal(bool negative, std::uint64_t magnitude) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%s%llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude));
    return Ascii(digits);
}

// |value|, INT64_MIN included.
std::uint64_t Magnitude(std::int64_t value) {
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

Text Signed(std::int64_t value) {
    return Decimal(value < 0, Magnitude(value));
}

Text Real(double value, int precision) {
    if (std::isnan(value))
        return Ascii(std::signbit(value) ? "-NAN(IND)" : "NAN");
    if (std::isinf(value))
        return Ascii(value < 0 ? "-INF" : "INF");
    char text[64];
    std::snprintf(text, sizeof text, "%.*G", precision, value);
    // A negative number that prints as zero is zero.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1))
        return Ascii("0");
    return Ascii(text);
}

// Digits of an unsigned integer with scale digits after the point, trailing zeros dropped.
Text Scaled(bool negative, std::string digits, unsigned scale) {
    if (digits.size() <= scale)
        digits.insert(0, scale + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - scale);
    std::string fraction = digits.substr(digits.size() - scale);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    const bool zero = whole == "0" && fraction.empty();
    std::string text = (negative && !zero ? "-" : "") + whole;
    if (!fraction.empty())
        text += "." + fraction;
    return Ascii(text.c_str());
}

Text Currency(std::int64_t units) {
    return Scaled(units < 0, std::to_string(Magnitude(units)), 4);
}

// The 96-bit magnitude in decimal, by long division in 32-bit limbs.
std::string DecimalDigits(const DECIMAL& d) {
    std::uint32_t limbs[3] = {d.Hi32, static_cast<std::uint32_t>(d.Lo64 >> 32),
                              static_cast<std::uint32_t>(d.Lo64)};
    std::string digits;
    while (limbs[0] || limbs[1] || limbs[2]) {
        std::uint64_t rest = 0;
        for (auto& limb : limbs) {
            const std::uint64_t part = (rest << 32) | limb;
            limb = static_cast<std::uint32_t>(part / 10);
            rest = part % 10;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rest));
    }
    return digits.empty() ? "0" : digits;
}

double DecimalValue(const DECIMAL& d) {
    const double magnitude =
        static_cast<double>(d.Hi32) * 18446744073709551616.0 + static_cast<double>(d.Lo64);
    const double value = magnitude / std::pow(10.0, d.scale);
    return d.sign ? -value : value;
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Day 0 of an automation date is 1899-12-30, 25569 days before 1970-01-01.
constexpr std::int64_t kDay0 = -25569;
constexpr double kFirstDate = -657435.0;    // 0099-12-31: no longer a date
constexpr double kPastLastDate = 2958466.0; // 10000-01-01: no longer a date

HRESULT DateText(double date, Text& out) {
    // Written so that NaN, which compares false with everything, is no date either.
    if (!(date > kFirstDate && date < kPastLastDate))
        return E_INVALIDARG;
    // The day counts toward zero and the time of day is the fraction's size, for dates before
    // day 0 too (-1.25 is 1899-12-29 06:00). Which parts show is decided before rounding.
    const double whole = date < 0 ? std::ceil(date) : std::floor(date);
    const double partial = std::fabs(date - whole);
    const bool timeOnly = whole == 0.0;
    const bool dateOnly = !timeOnly && partial < 1e-12;
    std::int64_t days = static_cast<std::int64_t>(whole);
    std::int64_t seconds = static_cast<std::int64_t>(std::floor(partial * 86400.0 + 0.5 + 1e-6));
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    char text[64];
    int length = 0;
    if (!timeOnly) {
        std::int64_t year = 0;
        unsigned month = 0, day = 0;
        CivilFromDays(days + kDay0, year, month, day);
        length = std::snprintf(text, sizeof text, "%u/%u/%lld", month, day,
                               static_cast<long long>(year));
    }
    if (!dateOnly) {
        const unsigned hour = static_cast<unsigned>(seconds / 3600);
        const unsigned minute = static_cast<unsigned>(seconds / 60 % 60);
        const unsigned second = static_cast<unsigned>(seconds % 60);
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                      "%s%u:%02u:%02u %s", length ? " " : "", hour % 12 == 0 ? 12 : hour % 12,
                      minute, second, hour < 12 ? "AM" : "PM");
    }
    out = Ascii(text);
    return S_OK;
}

HRESULT ToText(const VARIANT& v, Text& out, BSTR& direct, int depth);
HRESULT ToInteger(const VARIANT& v, std::int32_t& out, int depth);

// An object's default value, fetched with a property get of DISPID_VALUE, as a variant that holds
// its value itself (plain). Only an object's own value is looked into, not one its value names:
// depth counts the objects already followed. On success the caller clears value after plain.
HRESULT DefaultValue(IDispatch* object, int depth, VARIANT& value, VARIANT& plain) {
    VariantInit(&value);
    if (depth > 0)
        return DISP_E_TYPEMISMATCH;
    if (!object)
        return DISP_E_BADVARTYPE;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, 0x0409, DISPATCH_PROPERTYGET, &none, &value,
                                nullptr, nullptr);
    if (FAILED(hr)) {
        VariantClear(&value);
        return DISP_E_TYPEMISMATCH;
    }
    hr = Dereference(value, plain);
    if (FAILED(hr))
        VariantClear(&value);
    return hr;
}

// Text for a variant that holds its value itself. A BSTR is handed back in direct, uncopied.
HRESULT ToText(const VARIANT& v, Text& out, BSTR& direct, int depth) {
    switch (v.vt) {
    case VT_EMPTY:
        out.clear();
        return S_OK;
    case VT_BSTR:
        direct = v.bstrVal;
        return S_OK;
    case VT_I1:
        out = Signed(v.cVal);
        return S_OK;
    case VT_I2:
    case VT_BOOL:
        out = Signed(v.iVal);
        return S_OK;
    case VT_I4:
    case VT_INT:
        out = Signed(v.lVal);
        return S_OK;
    case VT_I8:
        out = Signed(v.llVal);
        return S_OK;
    case VT_UI1:
        out = Decimal(false, v.bVal);
        return S_OK;
    case VT_UI2:
        out = Decimal(false, v.uiVal);
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        out = Decimal(false, v.ulVal);
        return S_OK;
    case VT_UI8:
        out = Decimal(false, v.ullVal);
        return S_OK;
    case VT_R4:
        out = Real(v.fltVal, 7);
        return S_OK;
    case VT_R8:
        out = Real(v.dblVal, 15);
        return S_OK;
    case VT_CY:
        out = Currency(v.cyVal.int64);
        return S_OK;
    case VT_DECIMAL:
        out = Scaled(v.decVal.sign != 0, DecimalDigits(v.decVal), v.decVal.scale);
        return S_OK;
    case VT_DATE:
        return DateText(v.date, out);
    case VT_DISPATCH: {
        VARIANT value, plain;
        HRESULT hr = DefaultValue(v.pdispVal, depth, value, plain);
        if (FAILED(hr))
            return hr;
        BSTR held = nullptr;
        hr = ToText(plain, out, held, depth + 1);
        if (SUCCEEDED(hr) && held)
            out.assign(held, SysStringLen(held));
        VariantClear(&value);
        return hr;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT Rounded(double value, std::int32_t& out) {
    if (std::isnan(value))
        return DISP_E_OVERFLOW;
    const double rounded = std::nearbyint(value); // half to even in the default rounding mode
    if (rounded < static_cast<double>(INT32_MIN) || rounded > static_cast<double>(INT32_MAX))
        return DISP_E_OVERFLOW;
    out = static_cast<std::int32_t>(rounded);
    return S_OK;
}

HRESULT Ranged(std::int64_t value, std::int32_t& out) {
    if (value < INT32_MIN || value > INT32_MAX)
        return DISP_E_OVERFLOW;
    out = static_cast<std::int32_t>(value);
    return S_OK;
}

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// A number as the automation library parses text: blanks around it, a sign before or after it
// or parentheses around it, a '$', ',' between digits, a fraction and an exponent, or "&H" and
// "&O" forms that fill 32 bits.
HRESULT TextToInteger(const char16_t* text, std::size_t length, std::int32_t& out) {
    std::size_t begin = 0, end = length;
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    if (begin == end)
        return DISP_E_TYPEMISMATCH;
    if (end - begin > 2 && text[begin] == u'&') {
        const char16_t kind = text[begin + 1];
        const unsigned base = (kind == u'H' || kind == u'h')   ? 16
                              : (kind == u'O' || kind == u'o') ? 8
                                                               : 0;
        if (base == 0)
            return DISP_E_TYPEMISMATCH;
        std::uint64_t value = 0;
        for (std::size_t i = begin + 2; i < end; ++i) {
            const char16_t c = text[i];
            unsigned digit = 99;
            if (c >= u'0' && c <= u'9')
                digit = c - u'0';
            else if (c >= u'a' && c <= u'f')
                digit = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F')
                digit = c - u'A' + 10;
            if (digit >= base)
                return DISP_E_TYPEMISMATCH;
            value = value * base + digit;
            if (value > UINT32_MAX)
                return DISP_E_OVERFLOW;
        }
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return S_OK;
    }
    bool negative = false;
    if (text[begin] == u'(' && text[end - 1] == u')') {
        negative = true;
        ++begin;
        --end;
    } else if (text[begin] == u'-' || text[begin] == u'+') {
        negative = text[begin] == u'-';
        ++begin;
    } else if (text[end - 1] == u'-' || text[end - 1] == u'+') {
        negative = text[end - 1] == u'-';
        --end;
    }
    if (begin < end && text[begin] == u'$')
        ++begin;
    std::string number;
    bool digits = false, point = false, exponent = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            number.push_back(static_cast<char>(c));
            digits = true;
        } else if (c == u',' && digits && !point && !exponent) {
            continue;
        } else if (c == u'.' && !point && !exponent) {
            number.push_back('.');
            point = true;
        } else if ((c == u'e' || c == u'E') && digits && !exponent) {
            number.push_back('e');
            exponent = true;
            if (i + 1 < end && (text[i + 1] == u'+' || text[i + 1] == u'-'))
                number.push_back(static_cast<char>(text[++i]));
        } else {
            return DISP_E_TYPEMISMATCH;
        }
    }
    if (!digits || number.back() == 'e' || number.back() == '+' || number.back() == '-')
        return DISP_E_TYPEMISMATCH;
    const double value = std::strtod(number.c_str(), nullptr);
    return Rounded(negative ? -value : value, out);
}

HRESULT CurrencyToInteger(std::int64_t units, std::int32_t& out) {
    std::int64_t whole = units / 10000;
    const std::int64_t rest = units % 10000;
    const std::int64_t size = rest < 0 ? -rest : rest;
    if (size > 5000 || (size == 5000 && (whole % 2) != 0))
        whole += units < 0 ? -1 : 1;
    return Ranged(whole, out);
}

HRESULT ToInteger(const VARIANT& v, std::int32_t& out, int depth) {
    switch (v.vt) {
    case VT_EMPTY:
        out = 0;
        return S_OK;
    case VT_I1:
        out = v.cVal;
        return S_OK;
    case VT_I2:
    case VT_BOOL:
        out = v.iVal;
        return S_OK;
    case VT_I4:
    case VT_INT:
        out = v.lVal;
        return S_OK;
    case VT_UI1:
        out = v.bVal;
        return S_OK;
    case VT_UI2:
        out = v.uiVal;
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        // The same 32 bits, as the automation library converts between them.
        out = static_cast<std::int32_t>(v.ulVal);
        return S_OK;
    case VT_I8:
        return Ranged(v.llVal, out);
    case VT_UI8:
        return v.ullVal > INT32_MAX ? DISP_E_OVERFLOW
                                    : Ranged(static_cast<std::int64_t>(v.ullVal), out);
    case VT_R4:
        return Rounded(v.fltVal, out);
    case VT_R8:
    case VT_DATE:
        return Rounded(v.dblVal, out);
    case VT_CY:
        return CurrencyToInteger(v.cyVal.int64, out);
    case VT_DECIMAL:
        return Rounded(DecimalValue(v.decVal), out);
    case VT_BSTR:
        return TextToInteger(v.bstrVal, SysStringLen(v.bstrVal), out);
    case VT_DISPATCH: {
        VARIANT value, plain;
        HRESULT hr = DefaultValue(v.pdispVal, depth, value, plain);
        if (FAILED(hr))
            return hr;
        hr = ToInteger(plain, out, depth + 1);
        VariantClear(&value);
        return hr;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

} // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* dest, VARIANTARG* src, LCID, USHORT, VARTYPE vt) {
    if (!dest || !src)
        return E_INVALIDARG;
    if (!IsVariantType(src->vt))
        return DISP_E_BADVARTYPE;
    VARIANT plain;
    HRESULT hr = Dereference(*src, plain);
    if (FAILED(hr))
        return hr;
    VARIANT result;
    VariantInit(&result);
    if (plain.vt & VT_ARRAY)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_BSTR) {
        Text text;
        BSTR direct = nullptr;
        hr = ToText(plain, text, direct, 0);
        if (FAILED(hr))
            return hr;
        if (plain.vt == VT_BSTR)
            result.bstrVal = direct ? SysAllocStringLen(direct, SysStringLen(direct)) : nullptr;
        else
            result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!result.bstrVal && (plain.vt != VT_BSTR || direct))
            return E_OUTOFMEMORY;
        result.vt = VT_BSTR;
    } else if (vt == VT_I4 || vt == VT_INT) {
        std::int32_t number = 0;
        hr = ToInteger(plain, number, 0);
        if (FAILED(hr))
            return hr;
        result.vt = vt;
        result.lVal = number;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    // Read everything from src before dest, which may be the same variant, is cleared.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, VARIANTARG* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

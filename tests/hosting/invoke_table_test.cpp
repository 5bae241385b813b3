// One table of ITypeInfo::Invoke cases for IOTPLib, with the same expected HRESULT, puArgErr,
// arguments received and result on every platform: malformed DISPPARAMS, every VARTYPE a script
// or a C caller can pass for a string, named arguments, missing and extra arguments, and
// RegisterOTP's [out] strings in every form. The calls reach a recording IOTPLib, so a row that
// must be refused shows that nothing ran.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "invoke_table.h"
#include "kestro/agent/iotplib.h"

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef OLESTR
// Literals must have the platform's OLECHAR type; where the headers bring no OLESTR, that is a
// char16_t literal.
#define OLESTR(text) u##text
#endif

namespace kestro::hosting::testing {
namespace {

// Stands for a null BSTR in recorded arguments, so that a row can tell null from an empty string.
constexpr const char kNull[] = "<null>";

// Makes a BSTR comparable with plain literals. The length comes from SysStringLen, so an embedded
// null does not cut the text short, and a character outside ASCII becomes '?'.
std::string Narrow(BSTR text) {
    if (!text)
        return kNull;
    std::string out;
    for (UINT i = 0; i < SysStringLen(text); ++i)
        out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    return out;
}

// An IOTPLib that records what reaches it and hands back fixed results.
class RecordingOTPLib final : public IOTPLib {
  public:
    // Staying 0 is the proof that a refused row ran nothing; an accepted row must give exactly 1.
    int calls = 0;
    DISPID method = 0;
    std::vector<std::string> received;

    // Hands out itself for any interface id without counting. AddRef and Release return constants,
    // so the stack object is never deleted through a reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    // The fixed values here and in the methods below are repeated in Received and in the rows'
    // checks, so both sides have to change together. Allocated strings pass to the caller.
    HRESULT KESTRO_CALL RegisterOTP(BSTR id, BSTR code, BSTR* errorCode, BSTR* errorDesc,
                                    int* result) override {
        Record(1, {id, code});
        *errorCode = SysAllocString(OLESTR("QMT110"));
        *errorDesc = SysAllocString(OLESTR("no server"));
        *result = -110;
        return S_OK;
    }
    HRESULT KESTRO_CALL SetPIN(BSTR key, BSTR pin, int* result) override {
        Record(2, {key, pin});
        *result = 7;
        return S_OK;
    }
    HRESULT KESTRO_CALL ChangePIN(BSTR key, BSTR pin, int* result) override {
        Record(3, {key, pin});
        *result = 7;
        return S_OK;
    }
    HRESULT KESTRO_CALL FetchPasscode(BSTR key, BSTR pin, BSTR* out) override {
        Record(4, {key, pin});
        *out = SysAllocString(OLESTR("123456"));
        return S_OK;
    }
    HRESULT KESTRO_CALL GetEnvInfo(BSTR* out) override {
        Record(5, {});
        *out = SysAllocString(OLESTR("info"));
        return S_OK;
    }
    HRESULT KESTRO_CALL MatchPIN(BSTR pin, int* result) override {
        Record(6, {pin});
        *result = 7;
        return S_OK;
    }
    HRESULT KESTRO_CALL GetNtpTime(BSTR* out) override {
        Record(7, {});
        *out = SysAllocString(OLESTR("time"));
        return S_OK;
    }
    // A number other than the 7 of the PIN methods shows that the result really came from this
    // member.
    HRESULT KESTRO_CALL GetNtpTimeSecond(int* result) override {
        Record(8, {});
        *result = 42;
        return S_OK;
    }

  private:
    // The id is the member's DISPID as the rows use it. Arguments are narrowed at once, because
    // the BSTRs are only guaranteed to exist during the call.
    void Record(DISPID id, std::initializer_list<BSTR> strings) {
        ++calls;
        method = id;
        received.clear();
        for (BSTR s : strings)
            received.push_back(Narrow(s));
    }
};

// An object whose default value (DISPID_VALUE) is the number 987654, or one without any.
class ValueObject final : public IDispatch {
  public:
    explicit ValueObject(bool hasValue) : hasValue_(hasValue) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        // IUnknown is answered as well as IDispatch, so the same object can be passed as
        // VT_UNKNOWN in a row that must still be refused.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*,
                                     VARIANT* result, EXCEPINFO*, UINT*) override {
        // The value is given only to a property get of DISPID_VALUE with somewhere to put it.
        // Without hasValue_ every request fails, which the caller has to turn into its own type
        // mismatch.
        if (!hasValue_ || id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result)
            return DISP_E_MEMBERNOTFOUND;
        VariantInit(result);
        // The default value is a number, not a string, so a row using it also shows that the
        // fetched value is converted in turn: 987654 arrives as "987654".
        result->vt = VT_I4;
        result->lVal = 987654;
        return S_OK;
    }

  private:
    bool hasValue_;
};

class PlainUnknown final : public IUnknown {
  public:
    // Refuses every interface, so nothing can be obtained from this object to convert.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// What a row expects. argErr -1: puArgErr untouched. method 0: nothing ran.
struct Expected {
    // The defaults below describe a refusal, so {hr} alone means that nothing ran, puArgErr was
    // left alone and the result stayed VT_EMPTY.
    HRESULT hr;
    // The index counts in rgvarg, which is reversed. With two arguments, a failure of the first
    // parameter is 1 and of the second is 0; with RegisterOTP's four, the first is 3.
    int argErr = -1;
    DISPID method = 0;
    std::vector<std::string> received = {};
    VARTYPE resultType = VT_EMPTY;
    std::string text = {};
    int number = 0;
};

// Storage the arguments of the table point at; by-reference values live here.
struct Store {
    // The members are what by-reference arguments point at. Some of the variants also point at
    // other members, so a Store must stay where it was built and not be copied.
    LONG i4 = 654321;
    double r8 = 2.5;
    DATE date = 45000.5;
    VARIANT_BOOL yes = VARIANT_TRUE;
    BSTR held = SysAllocString(OLESTR("byref"));
    VARIANT inner;
    VARIANT innerI4;
    VARIANT innerNull;
    VARIANT innerEmpty;
    VARIANT innerBad;
    VARIANT innerRef;
    VARIANT innerRefI4;
    ValueObject withValue{true};
    ValueObject withoutValue{false};
    PlainUnknown unknown;
    // VT_BYREF|VT_DISPATCH needs the address of an interface pointer, which this member provides.
    IDispatch* dispatch = &withValue;
    // These two strings and the two variants below are the targets of RegisterOTP's outputs; null
    // and VT_EMPTY mean that nothing was written.
    BSTR errorCode = nullptr;
    BSTR errorDesc = nullptr;
    VARIANT codeVariant;
    VARIANT descVariant;
    Store() {
        // Every variant is initialized before use. innerEmpty gets nothing more, as VT_EMPTY is
        // the state its row needs.
        for (VARIANT* v : {&inner, &innerI4, &innerNull, &innerEmpty, &innerBad, &innerRef,
                           &innerRefI4, &codeVariant, &descVariant})
            VariantInit(v);
        inner.vt = VT_BSTR;
        inner.bstrVal = SysAllocString(OLESTR("inside"));
        innerI4.vt = VT_I4;
        innerI4.lVal = 11;
        innerNull.vt = VT_NULL;
        // No variant type has this number, so the row reaching it through innerBad tests the type
        // check behind a reference.
        innerBad.vt = 0x7777;
        // A reference to a variant that is itself a reference to a variant is one level too many
        // and must be refused, whereas innerRefI4 below refers to a plain number and is accepted.
        innerRef.vt = VT_BYREF | VT_VARIANT;
        innerRef.pvarVal = &inner;
        innerRefI4.vt = VT_BYREF | VT_I4;
        innerRefI4.plVal = &i4;
    }
    // Only held, inner and the output targets own strings. The remaining variants hold numbers,
    // bare types or pointers into this object and need no clearing.
    ~Store() {
        SysFreeString(held);
        VariantClear(&inner);
        Reset();
    }
    // Leaves the output targets null and empty again, so a second call frees nothing twice.
    void Reset() {
        SysFreeString(errorCode);
        SysFreeString(errorDesc);
        errorCode = errorDesc = nullptr;
        VariantClear(&codeVariant);
        VariantClear(&descVariant);
    }
};

// One argument: made afresh for each row (strings are owned by the row's VARIANTs).
using Maker = std::function<VARIANT(Store&)>;

// Gives a variant with only its type set; the content stays as VariantInit leaves it. Rows about
// bare or invalid types need no more than that.
VARIANT Of(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
Maker Type(VARTYPE vt) {
    return [vt](Store&) { return Of(vt); };
}
// The string is allocated when the maker runs, not when the row is built, so each use gets its own
// BSTR for the test loop to free. A null text gives VT_BSTR with a null pointer, which differs
// from an empty string.
Maker Str(const OLECHAR* text) {
    return [text](Store&) {
        VARIANT v = Of(VT_BSTR);
        v.bstrVal = text ? SysAllocString(text) : nullptr;
        return v;
    };
}
// Builds a maker from a type and a function that fills the matching union member. The Store
// arrives only when the maker runs, so by-reference arguments point into the Store of the row
// being tested.
template <typename Set> Maker With(VARTYPE vt, Set set) {
    return [vt, set](Store& store) {
        VARIANT v = Of(VT_EMPTY);
        set(v, store);
        v.vt = vt; // after the value: a DECIMAL overlays vt on Windows
        return v;
    };
}
// The rows expect at most 15 significant digits: 0.1 + 0.2 is received as "0.3", and 1e15, which
// would need 16 digits, switches to "1E+15".
Maker R8(double value) {
    return With(VT_R8, [value](VARIANT& v, Store&) { v.dblVal = value; });
}
// Days count from 12/30/1899, and the fraction is the time of day: 45000.5 is noon on 3/15/2023.
// The fraction counts forward even before day 0, so -1.25 is 6:00 AM on 12/29/1899. Seconds are
// rounded: 45000.999999 is less than a tenth of a second short of midnight and becomes 3/16/2023
// 12:00:00 AM.
Maker Date(double value) {
    return With(VT_DATE, [value](VARIANT& v, Store&) { v.date = value; });
}
// The argument is in ten-thousandths, the unit of VT_CY: 125000 is 12.5 and 1 is 0.0001.
Maker Currency(std::int64_t units) {
    return With(VT_CY, [units](VARIANT& v, Store&) { v.cyVal.int64 = units; });
}
// A by-reference argument without its pointer.
Maker ByRef(VARTYPE vt) {
    return With(VT_BYREF | vt, [](VARIANT& v, Store&) { v.byref = nullptr; });
}

// The order of the members matters, because the rows are written as brace lists; the last three
// have defaults so that simple rows can stop early.
struct Row {
    const char* name;
    DISPID id;
    std::vector<Maker> positional; // in declaration order
    Expected expected;
    WORD flags = DISPATCH_METHOD;
    // Runs after the call, while the row's Store still exists, to look at what was written through
    // by-reference arguments.
    std::function<void(Store&)> check = nullptr;      // what else the row shows
    // These go to the front of rgvarg in the order given here, without being reversed, each paired
    // with the DISPID of its parameter.
    std::vector<std::pair<DISPID, Maker>> named = {}; // rgvarg[0..] with their DISPIDs
};
// A row with named arguments.
Row Named(const char* name, DISPID id, std::vector<Maker> positional,
          std::vector<std::pair<DISPID, Maker>> named, Expected expected,
          std::function<void(Store&)> check = nullptr) {
    // Fills the flags that a brace list would have to spell out to reach the named arguments.
    return {name,
            id,
            std::move(positional),
            std::move(expected),
            DISPATCH_METHOD,
            std::move(check),
            std::move(named)};
}

// Describes a successful call, taking the result from what RecordingOTPLib returns. For VT_I4,
// method 8 gives 42, method 1 gives -110 and the others 7; for VT_BSTR, method 4 gives "123456", 5
// gives "info" and 7 gives "time".
Expected Received(DISPID method, std::vector<std::string> args, VARTYPE vt = VT_I4) {
    Expected e{S_OK, -1, method, std::move(args), vt};
    if (vt == VT_I4)
        e.number = method == 8 ? 42 : method == 1 ? -110 : 7;
    else if (vt == VT_BSTR)
        e.text = method == 4 ? "123456" : method == 5 ? "info" : "time";
    return e;
}
// SetPIN("KEY", value): what the PIN parameter receives.
Row Pin(const char* name, Maker value, const char* received) {
    // Comparing "KEY" along with the PIN also shows that the two arguments were not swapped on the
    // way.
    return {name, 2, {Str(OLESTR("KEY")), value}, Received(2, {"KEY", received})};
}
// SetPIN("KEY", value) refused: the PIN is rgvarg[0].
Row PinRefused(const char* name, Maker value, HRESULT hr) {
    // The value is the last parameter and so comes first in rgvarg, which gives index 0. The
    // expectation's other defaults require that SetPIN did not run.
    return {name, 2, {Str(OLESTR("KEY")), value}, {hr, 0}};
}

// Builds the whole table afresh. The makers it holds allocate nothing until the test loop calls
// them with a Store.
std::vector<Row> Rows() {
    const Maker key = Str(OLESTR("KEY"));
    const Maker id = Str(OLESTR("alice"));
    const Maker code = Str(OLESTR("123456"));
    // Points at errorCode in the Store passed in, so RegisterOTP's output can be read there after
    // the call. The C form is a reference to a BSTR; codeVar below is the script form, a reference
    // to a variant.
    const Maker codeRef = [](Store& s) {
        VARIANT v = Of(VT_BYREF | VT_BSTR);
        v.pbstrVal = &s.errorCode;
        return v;
    };
    const Maker descRef = [](Store& s) {
        VARIANT v = Of(VT_BYREF | VT_BSTR);
        v.pbstrVal = &s.errorDesc;
        return v;
    };
    const Maker codeVar = [](Store& s) {
        VARIANT v = Of(VT_BYREF | VT_VARIANT);
        v.pvarVal = &s.codeVariant;
        return v;
    };
    const Maker descVar = [](Store& s) {
        VARIANT v = Of(VT_BYREF | VT_VARIANT);
        v.pvarVal = &s.descVariant;
        return v;
    };
    // The check for outputs taken as BSTR references. The strings stay in the Store, which frees
    // them.
    const auto filledStrings = [](Store& s) {
        EXPECT_EQ(Narrow(s.errorCode), "QMT110");
        EXPECT_EQ(Narrow(s.errorDesc), "no server");
    };
    const auto filledVariants = [](Store& s) {
        // The type is asserted before bstrVal is read, since the union holds a string only under
        // VT_BSTR. A failed ASSERT leaves just this lambda, and the test loop goes on.
        ASSERT_EQ(s.codeVariant.vt, VT_BSTR);
        EXPECT_EQ(Narrow(s.codeVariant.bstrVal), "QMT110");
        ASSERT_EQ(s.descVariant.vt, VT_BSTR);
        EXPECT_EQ(Narrow(s.descVariant.bstrVal), "no server");
    };
    // Covers all four possible targets, so a refused RegisterOTP shows that it wrote to neither
    // form, not even to the output that was acceptable.
    const auto untouched = [](Store& s) {
        EXPECT_EQ(s.errorCode, nullptr);
        EXPECT_EQ(s.errorDesc, nullptr);
        EXPECT_EQ(s.codeVariant.vt, VT_EMPTY);
        EXPECT_EQ(s.descVariant.vt, VT_EMPTY);
    };
    // Rows for bad outputs take only the code from here and add their own index: 1 for the error
    // code, 0 for the description. Outputs fail with a type mismatch even when just the pointer is
    // missing, where an input gives E_INVALIDARG.
    const Expected outRefused = {DISP_E_TYPEMISMATCH};

    // Value rows use SetPIN and vary only the PIN. The later groups cover the member and the
    // argument count, then named arguments, then RegisterOTP's outputs, where the check functions
    // come in.
    std::vector<Row> rows = {
        // --- what each VARTYPE gives a string parameter --------------------------------------
        Pin("VT_BSTR", Str(OLESTR("123456")), "123456"),
        Pin("null BSTR", Str(nullptr), kNull),
        Pin("VT_EMPTY", Type(VT_EMPTY), ""),
        PinRefused("VT_NULL", Type(VT_NULL), DISP_E_TYPEMISMATCH),
        Pin("VT_I2", With(VT_I2, [](VARIANT& v, Store&) { v.iVal = -5; }), "-5"),
        Pin("VT_I4", With(VT_I4, [](VARIANT& v, Store&) { v.lVal = 123456; }), "123456"),
        Pin("VT_R4 1.5", With(VT_R4, [](VARIANT& v, Store&) { v.fltVal = 1.5f; }), "1.5"),
        Pin("VT_R4 to 7 digits", With(VT_R4, [](VARIANT& v, Store&) { v.fltVal = 16777217.0f; }),
            "1.677722E+07"),
        Pin("VT_R8 123456.9", R8(123456.9), "123456.9"),
        Pin("VT_R8 0.1+0.2 to 15 digits", R8(0.1 + 0.2), "0.3"),
        Pin("VT_R8 1e15", R8(1e15), "1E+15"),
        Pin("VT_R8 1e-5", R8(0.00001), "1E-05"),
        Pin("VT_R8 -0", R8(-0.0), "0"),
        Pin("VT_R8 -2.5", R8(-2.5), "-2.5"),
        Pin("VT_R8 17 digits", R8(123456789012345678.0), "1.23456789012346E+17"),
        Pin("VT_R8 infinity", R8(std::numeric_limits<double>::infinity()), "INF"),
        Pin("VT_CY 12.5", Currency(125000), "12.5"),
        Pin("VT_CY -3", Currency(-30000), "-3"),
        Pin("VT_CY 0.0001", Currency(1), "0.0001"),
        Pin("VT_CY least", Currency(INT64_MIN), "-922337203685477.5808"),
        Pin("VT_DATE date and time", Date(45000.5), "3/15/2023 12:00:00 PM"),
        Pin("VT_DATE midnight: the date alone", Date(45000.0), "3/15/2023"),
        Pin("VT_DATE day 0: the time alone", Date(0.25), "6:00:00 AM"),
        Pin("VT_DATE 0", Date(0.0), "12:00:00 AM"),
        Pin("VT_DATE before day 0", Date(-1.25), "12/29/1899 6:00:00 AM"),
        Pin("VT_DATE rounded to the next day", Date(45000.999999), "3/16/2023 12:00:00 AM"),
        Pin("VT_DATE the year 100", Date(-657434.0), "1/1/100"),
        PinRefused("VT_DATE the year 10000", Date(2958466.0), E_INVALIDARG),
        PinRefused("VT_DATE before the year 100", Date(-657435.0), E_INVALIDARG),
        Pin("VT_BOOL true", With(VT_BOOL, [](VARIANT& v, Store&) { v.boolVal = VARIANT_TRUE; }),
            "-1"),
        Pin("VT_BOOL false", With(VT_BOOL, [](VARIANT& v, Store&) { v.boolVal = VARIANT_FALSE; }),
            "0"),
        PinRefused("VT_ERROR (an omitted argument)",
                   With(VT_ERROR, [](VARIANT& v, Store&) { v.scode = DISP_E_PARAMNOTFOUND; }),
                   DISP_E_TYPEMISMATCH),
        PinRefused("VT_DISPATCH null", Type(VT_DISPATCH), DISP_E_BADVARTYPE),
        Pin("VT_DISPATCH with a default value",
            With(VT_DISPATCH, [](VARIANT& v, Store& s) { v.pdispVal = &s.withValue; }), "987654"),
        PinRefused("VT_DISPATCH without a default value",
                   With(VT_DISPATCH, [](VARIANT& v, Store& s) { v.pdispVal = &s.withoutValue; }),
                   DISP_E_TYPEMISMATCH),
        PinRefused("VT_UNKNOWN",
                   With(VT_UNKNOWN, [](VARIANT& v, Store& s) { v.punkVal = &s.unknown; }),
                   DISP_E_TYPEMISMATCH),
        PinRefused("VT_UNKNOWN of an object with a value",
                   With(VT_UNKNOWN, [](VARIANT& v, Store& s) { v.punkVal = &s.withValue; }),
                   DISP_E_TYPEMISMATCH),
        PinRefused("a bare VT_VARIANT", Type(VT_VARIANT), DISP_E_TYPEMISMATCH),
        Pin("VT_DECIMAL -123.45", With(VT_DECIMAL, [](VARIANT& v, Store&) {
                // A DECIMAL is an integer with a sign byte and a power of ten: 12345 with scale 2
                // is 123.45, and the sign 0x80 makes it negative.
                v.decVal.scale = 2;
                v.decVal.sign = 0x80;
                v.decVal.Hi32 = 0;
                v.decVal.Lo64 = 12345;
            }),
            "-123.45"),
        Pin("VT_I1", With(VT_I1, [](VARIANT& v, Store&) { v.cVal = -128; }), "-128"),
        Pin("VT_UI1", With(VT_UI1, [](VARIANT& v, Store&) { v.bVal = 255; }), "255"),
        Pin("VT_UI2", With(VT_UI2, [](VARIANT& v, Store&) { v.uiVal = 65535; }), "65535"),
        Pin("VT_UI4", With(VT_UI4, [](VARIANT& v, Store&) { v.ulVal = 4294967295u; }),
            "4294967295"),
        Pin("VT_I8", With(VT_I8, [](VARIANT& v, Store&) { v.llVal = INT64_MIN; }),
            "-9223372036854775808"),
        Pin("VT_UI8", With(VT_UI8, [](VARIANT& v, Store&) { v.ullVal = UINT64_MAX; }),
            "18446744073709551615"),
        Pin("VT_INT", With(VT_INT, [](VARIANT& v, Store&) { v.intVal = -7; }), "-7"),
        Pin("VT_UINT", With(VT_UINT, [](VARIANT& v, Store&) { v.uintVal = 7; }), "7"),
        PinRefused("VT_RECORD", Type(VT_RECORD), DISP_E_TYPEMISMATCH),
        PinRefused("VT_ARRAY|VT_BSTR", Type(VT_ARRAY | VT_BSTR), DISP_E_TYPEMISMATCH),
        PinRefused("VT_VOID", Type(VT_VOID), DISP_E_BADVARTYPE),
        PinRefused("VT_HRESULT", Type(VT_HRESULT), DISP_E_BADVARTYPE),
        PinRefused("VT_PTR", Type(VT_PTR), DISP_E_BADVARTYPE),
        PinRefused("VT_LPSTR", Type(VT_LPSTR), DISP_E_BADVARTYPE),
        PinRefused("VT_FILETIME", Type(VT_FILETIME), DISP_E_BADVARTYPE),
        PinRefused("VARTYPE 15", Type(15), DISP_E_BADVARTYPE),
        PinRefused("VARTYPE 0x7777", Type(0x7777), DISP_E_BADVARTYPE),
        // --- by reference --------------------------------------------------------------------
        Pin("VT_BYREF|VT_I4", With(VT_BYREF | VT_I4, [](VARIANT& v, Store& s) { v.plVal = &s.i4; }),
            "654321"),
        Pin("VT_BYREF|VT_BSTR",
            With(VT_BYREF | VT_BSTR, [](VARIANT& v, Store& s) { v.pbstrVal = &s.held; }), "byref"),
        Pin("VT_BYREF|VT_R8",
            With(VT_BYREF | VT_R8, [](VARIANT& v, Store& s) { v.pdblVal = &s.r8; }), "2.5"),
        Pin("VT_BYREF|VT_DATE",
            With(VT_BYREF | VT_DATE, [](VARIANT& v, Store& s) { v.pdate = &s.date; }),
            "3/15/2023 12:00:00 PM"),
        Pin("VT_BYREF|VT_BOOL",
            With(VT_BYREF | VT_BOOL, [](VARIANT& v, Store& s) { v.pboolVal = &s.yes; }), "-1"),
        Pin("VT_BYREF|VT_DISPATCH",
            With(VT_BYREF | VT_DISPATCH, [](VARIANT& v, Store& s) { v.ppdispVal = &s.dispatch; }),
            "987654"),
        Pin("VT_BYREF|VT_VARIANT holding a string",
            With(VT_BYREF | VT_VARIANT, [](VARIANT& v, Store& s) { v.pvarVal = &s.inner; }),
            "inside"),
        Pin("VT_BYREF|VT_VARIANT holding a number",
            With(VT_BYREF | VT_VARIANT, [](VARIANT& v, Store& s) { v.pvarVal = &s.innerI4; }),
            "11"),
        Pin("VT_BYREF|VT_VARIANT holding VT_EMPTY",
            With(VT_BYREF | VT_VARIANT, [](VARIANT& v, Store& s) { v.pvarVal = &s.innerEmpty; }),
            ""),
        Pin("VT_BYREF|VT_VARIANT holding VT_BYREF|VT_I4",
            With(VT_BYREF | VT_VARIANT, [](VARIANT& v, Store& s) { v.pvarVal = &s.innerRefI4; }),
            "654321"),
        PinRefused("VT_BYREF|VT_VARIANT holding VT_NULL",
                   With(VT_BYREF | VT_VARIANT,
                        [](VARIANT& v, Store& s) { v.pvarVal = &s.innerNull; }),
                   DISP_E_TYPEMISMATCH),
        PinRefused("VT_BYREF|VT_VARIANT holding another",
                   With(VT_BYREF | VT_VARIANT,
                        [](VARIANT& v, Store& s) { v.pvarVal = &s.innerRef; }),
                   E_INVALIDARG),
        PinRefused("VT_BYREF|VT_VARIANT holding no variant type",
                   With(VT_BYREF | VT_VARIANT,
                        [](VARIANT& v, Store& s) { v.pvarVal = &s.innerBad; }),
                   DISP_E_BADVARTYPE),
        PinRefused("VT_BYREF|VT_EMPTY", ByRef(VT_EMPTY), DISP_E_BADVARTYPE),
        PinRefused("VT_BYREF|VT_NULL", ByRef(VT_NULL), DISP_E_BADVARTYPE),
        PinRefused("VT_BYREF|0x7777",
                   With(VT_BYREF | 0x7777, [](VARIANT& v, Store& s) { v.plVal = &s.i4; }),
                   DISP_E_BADVARTYPE),
        PinRefused("VT_BYREF|VT_I4 without a pointer", ByRef(VT_I4), E_INVALIDARG),
        PinRefused("VT_BYREF|VT_BSTR without a pointer", ByRef(VT_BSTR), E_INVALIDARG),
        PinRefused("VT_BYREF|VT_VARIANT without a pointer", ByRef(VT_VARIANT), E_INVALIDARG),
        PinRefused("VT_BYREF|VT_ARRAY|VT_BSTR",
                   With(VT_BYREF | VT_ARRAY | VT_BSTR,
                        [](VARIANT& v, Store& s) { v.plVal = &s.i4; }),
                   DISP_E_TYPEMISMATCH),
        {"the first parameter that fails is named",
         2,
         {Type(VT_NULL), Type(0x7777)},
         {DISP_E_TYPEMISMATCH, 1}},
        {"ChangePIN takes numbers too",
         3,
         {key, With(VT_I4, [](VARIANT& v, Store&) { v.lVal = 654321; })},
         Received(3, {"KEY", "654321"})},
        {"FetchPasscode with a fractional PIN",
         4,
         {key, R8(123456.9)},
         Received(4, {"KEY", "123456.9"}, VT_BSTR)},
        {"MatchPIN with a currency PIN", 6, {Currency(1234560000)}, Received(6, {"123456"})},

        // --- the member and the count --------------------------------------------------------
        {"GetNtpTimeSecond: an int is VT_I4", 8, {}, Received(8, {})},
        {"GetNtpTime", 7, {}, Received(7, {}, VT_BSTR)},
        {"GetEnvInfo", 5, {}, Received(5, {}, VT_BSTR)},
        {"method and property get at once", 5, {}, Received(5, {}, VT_BSTR),
         DISPATCH_METHOD | DISPATCH_PROPERTYGET},
        {"property get", 5, {}, {DISP_E_MEMBERNOTFOUND}, DISPATCH_PROPERTYGET},
        {"property put", 5, {}, {DISP_E_MEMBERNOTFOUND}, DISPATCH_PROPERTYPUT},
        {"DISPID 0", 0, {}, {DISP_E_MEMBERNOTFOUND}},
        {"DISPID 99", 99, {}, {DISP_E_MEMBERNOTFOUND}},
        {"DISPID -1", -1, {}, {DISP_E_MEMBERNOTFOUND}},
        {"SetPIN without its PIN", 2, {key}, {DISP_E_BADPARAMCOUNT}},
        {"SetPIN without arguments", 2, {}, {DISP_E_BADPARAMCOUNT}},
        {"SetPIN with an extra argument", 2, {key, code, code}, {DISP_E_BADPARAMCOUNT}},
        {"GetEnvInfo with an argument", 5, {key}, {DISP_E_BADPARAMCOUNT}},
        {"RegisterOTP without its description", 1, {id, code, codeRef}, {DISP_E_BADPARAMCOUNT}},
        {"RegisterOTP without its description, by variant",
         1,
         {id, code, codeVar},
         {DISP_E_BADPARAMCOUNT}},
        {"RegisterOTP without its out strings", 1, {id, code}, {DISP_E_BADPARAMCOUNT}},
        {"RegisterOTP with an extra argument",
         1,
         {id, code, codeRef, descRef, code},
         {DISP_E_BADPARAMCOUNT}},

        // --- named arguments -----------------------------------------------------------------
        Named("the PIN named, the key by position", 2, {key}, {{1, Str(OLESTR("pin"))}},
              Received(2, {"KEY", "pin"})),
        Named("both named, in reverse", 2, {}, {{1, Str(OLESTR("B"))}, {0, Str(OLESTR("A"))}},
              Received(2, {"A", "B"})),
        Named("both named, in order", 2, {}, {{0, Str(OLESTR("B"))}, {1, Str(OLESTR("A"))}},
              Received(2, {"B", "A"})),
        Named("a named argument that does not convert is named in puArgErr", 2, {key},
              {{1, Type(VT_NULL)}}, {DISP_E_TYPEMISMATCH, 0}),
        Named("the retval named", 2, {key}, {{2, code}}, {DISP_E_NONAMEDARGS}),
        Named("a parameter that is not there", 2, {key}, {{5, code}}, {DISP_E_NONAMEDARGS}),
        Named("DISPID_PROPERTYPUT named", 2, {key}, {{DISPID_PROPERTYPUT, code}},
              {DISP_E_NONAMEDARGS}),
        Named("one parameter named twice", 2, {}, {{1, code}, {1, code}}, {DISP_E_NONAMEDARGS}),
        Named("a named argument with too few", 2, {}, {{0, code}}, {DISP_E_BADPARAMCOUNT}),
        Named("RegisterOTP's description named", 1, {id, code, codeRef}, {{3, descVar}},
              Received(1, {"alice", "123456"}),
              [](Store& s) {
                  // The code was passed by position as a BSTR reference and the description by
                  // name as a variant reference, so each has to be looked for in its own target.
                  EXPECT_EQ(Narrow(s.errorCode), "QMT110");
                  ASSERT_EQ(s.descVariant.vt, VT_BSTR);
                  EXPECT_EQ(Narrow(s.descVariant.bstrVal), "no server");
              }),

        // --- RegisterOTP's [out] strings -----------------------------------------------------
        {"by-reference strings",
         1,
         {id, code, codeRef, descRef},
         Received(1, {"alice", "123456"}),
         DISPATCH_METHOD,
         filledStrings},
        {"by-reference variants (a script's variables)",
         1,
         {id, code, codeVar, descVar},
         Received(1, {"alice", "123456"}),
         DISPATCH_METHOD,
         filledVariants},
        {"one of each",
         1,
         {id, code, codeVar, descRef},
         Received(1, {"alice", "123456"}),
         DISPATCH_METHOD,
         [](Store& s) {
             // With mixed forms, each output must follow the form of its own argument and not that
             // of its neighbour.
             ASSERT_EQ(s.codeVariant.vt, VT_BSTR);
             EXPECT_EQ(Narrow(s.codeVariant.bstrVal), "QMT110");
             EXPECT_EQ(Narrow(s.errorDesc), "no server");
         }},
        {"a string by value for the code",
         1,
         {id, code, Str(OLESTR("x")), descRef},
         {DISP_E_TYPEMISMATCH, 1},
         DISPATCH_METHOD,
         untouched},
        {"a string by value for the description",
         1,
         {id, code, codeRef, Str(OLESTR("x"))},
         {DISP_E_TYPEMISMATCH, 0},
         DISPATCH_METHOD,
         untouched},
        {"VT_EMPTY for the description", 1, {id, code, codeRef, Type(VT_EMPTY)}, {outRefused.hr, 0},
         DISPATCH_METHOD, untouched},
        {"VT_NULL for the code", 1, {id, code, Type(VT_NULL), descRef}, {outRefused.hr, 1},
         DISPATCH_METHOD, untouched},
        {"VT_ERROR (omitted) for the code",
         1,
         {id, code, With(VT_ERROR, [](VARIANT& v, Store&) { v.scode = DISP_E_PARAMNOTFOUND; }),
          descRef},
         {outRefused.hr, 1},
         DISPATCH_METHOD,
         untouched},
        {"VT_I4 for the code",
         1,
         {id, code, With(VT_I4, [](VARIANT& v, Store&) { v.lVal = 5; }), descRef},
         {outRefused.hr, 1},
         DISPATCH_METHOD,
         untouched},
        {"VT_BYREF|VT_I4 for the code",
         1,
         {id, code, With(VT_BYREF | VT_I4, [](VARIANT& v, Store& s) { v.plVal = &s.i4; }), descRef},
         {outRefused.hr, 1},
         DISPATCH_METHOD,
         untouched},
        {"VT_BYREF|VT_BSTR without a pointer", 1, {id, code, codeRef, ByRef(VT_BSTR)},
         {outRefused.hr, 0}, DISPATCH_METHOD, untouched},
        {"VT_BYREF|VT_VARIANT without a pointer", 1, {id, code, ByRef(VT_VARIANT), descRef},
         {outRefused.hr, 1}, DISPATCH_METHOD, untouched},
        {"the arguments are checked in order",
         1,
         {Type(VT_NULL), code, Type(VT_EMPTY), descRef},
         {DISP_E_TYPEMISMATCH, 3},
         DISPATCH_METHOD,
         untouched},
    };
    return rows;
}

class InvokeTable : public ::testing::Test {
  protected:
    // Fetched anew for each test and not released here, because the reference is held for the
    // whole run.
    ITypeInfo* info_ = TypeInfoUnderTest();
};

// Turns each row into DISPPARAMS, invokes it through the type information and compares the
// HRESULT, puArgErr, what the object received and the result. The comparisons are EXPECTs, so one
// bad row does not hide the rest.
TEST_F(InvokeTable, EveryRowGivesTheSameAnswerOnEveryPlatform) {
    ASSERT_NE(info_, nullptr);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // A new Store and a new recorder for each row keep outputs and call counts from leaking
        // into the next one. The arguments point into the Store, so it has to outlive the call and
        // the checks.
        Store store;
        RecordingOTPLib lib;
        std::vector<VARIANT> args;
        std::vector<DISPID> names;
        // Named arguments must come first in rgvarg, matching rgdispidNamedArgs index by index.
        // With the key by position and the PIN named, rgvarg is {"pin", "KEY"} and the DISPIDs are
        // {1}.
        for (const auto& [position, make] : row.named) {
            args.push_back(make(store));
            names.push_back(position);
        }
        // DISPPARAMS holds positional arguments last to first, while the rows list them in
        // declaration order.
        for (auto it = row.positional.rbegin(); it != row.positional.rend(); ++it)
            args.push_back((*it)(store));
        // Empty lists are passed as null arrays with a count of 0, as a caller without arguments
        // would do.
        DISPPARAMS params = {args.empty() ? nullptr : args.data(),
                             names.empty() ? nullptr : names.data(), static_cast<UINT>(args.size()),
                             static_cast<UINT>(names.size())};
        VARIANT result;
        VariantInit(&result);
        // No row has 99 arguments, so finding this number again means that Invoke did not write an
        // index.
        UINT argErr = 99;
        // Type information takes the instance as an untyped pointer and calls through it, so it
        // has to be exactly the IOTPLib pointer; the compiler cannot catch a wrong one.
        const HRESULT hr = info_->Invoke(static_cast<IOTPLib*>(&lib), row.id, row.flags, &params,
                                         &result, nullptr, &argErr);
        const Expected& e = row.expected;
        EXPECT_EQ(static_cast<std::uint32_t>(hr), static_cast<std::uint32_t>(e.hr));
        const UINT expectedArgErr = e.argErr < 0 ? 99u : static_cast<UINT>(e.argErr);
        EXPECT_EQ(argErr, expectedArgErr) << "99: puArgErr untouched";
        // Exactly one call when a method is expected and none otherwise, so a refusal that came
        // only after the method had run would fail here.
        EXPECT_EQ(lib.calls, e.method ? 1 : 0);
        if (e.method) {
            EXPECT_EQ(lib.method, e.method);
            EXPECT_EQ(lib.received, e.received);
        }
        // A refused row expects VT_EMPTY, the state set before the call, so it also shows that no
        // result was left behind.
        EXPECT_EQ(result.vt, e.resultType);
        if (result.vt == VT_BSTR) {
            EXPECT_EQ(Narrow(result.bstrVal), e.text);
        } else if (result.vt == VT_I4) {
            EXPECT_EQ(result.lVal, e.number);
        }
        // Must come before the clean-up and while the Store is alive, because it reads the
        // by-reference targets.
        if (row.check)
            row.check(store);
        VariantClear(&result);
        // By-value arguments are owned by the row and freed here; by-reference ones point into the
        // Store, whose destructor does the freeing. Clearing a VT_DISPATCH or VT_UNKNOWN argument
        // calls Release on an object inside the Store, which does nothing but return a number.
        for (VARIANT& v : args)
            if (!(v.vt & VT_BYREF))
                VariantClear(&v);
    }
}

// Calls that never reach the table's loop: no DISPPARAMS at all, or arrays that are not there.
TEST_F(InvokeTable, MalformedDispParamsAreRefusedBeforeAnythingIsRead) {
    // One recorder serves all the cases, so a single check after them shows that none ran a
    // method.
    RecordingOTPLib lib;
    // A single valid argument shared by several cases. It stays owned by the test and is freed at
    // the end.
    VARIANT one;
    VariantInit(&one);
    one.vt = VT_BSTR;
    one.bstrVal = SysAllocString(OLESTR("x"));
    DISPID named[1] = {0};
    struct Case {
        const char* name;
        DISPID id;
        DISPPARAMS params;
        HRESULT hr;
    };
    // The counts here disagree with the arrays, so reading rgvarg before checking would run past
    // its end or through null. The huge count with one real argument must fail on the count alone.
    // The unknown member gives E_INVALIDARG and not DISP_E_MEMBERNOTFOUND, which shows that the
    // shape of the parameters is checked before the member is looked up.
    const Case cases[] = {
        {"FetchPasscode: two arguments without rgvarg", 4, {nullptr, nullptr, 2, 0}, E_INVALIDARG},
        {"more named arguments than arguments", 6, {&one, named, 1, 2}, E_INVALIDARG},
        {"named arguments without their DISPIDs", 6, {&one, nullptr, 1, 1}, E_INVALIDARG},
        {"a huge count without rgvarg", 6, {nullptr, nullptr, 0xffffffffu, 0}, E_INVALIDARG},
        {"a huge count with one argument", 6, {&one, nullptr, 0x7fffffff, 0}, DISP_E_BADPARAMCOUNT},
        {"an unknown member, malformed", 99, {nullptr, nullptr, 1, 0}, E_INVALIDARG},
    };
    // Each case is copied because Invoke takes a pointer to non-const DISPPARAMS and the table is
    // const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT result;
        VariantInit(&result);
        UINT argErr = 99;
        EXPECT_EQ(static_cast<std::uint32_t>(info_->Invoke(static_cast<IOTPLib*>(&lib), c.id,
                                                           DISPATCH_METHOD, &c.params, &result,
                                                           nullptr, &argErr)),
                  static_cast<std::uint32_t>(c.hr));
        // None of these failures belongs to a particular argument, so no index may be written.
        EXPECT_EQ(argErr, 99u);
        EXPECT_EQ(result.vt, VT_EMPTY);
    }
    VARIANT result;
    VariantInit(&result);
    // Null DISPPARAMS are refused even for GetEnvInfo, which takes no arguments, and the null
    // puArgErr must be tolerated.
    EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib), 5, DISPATCH_METHOD, nullptr, &result,
                            nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(lib.calls, 0);
    // Without a result variant the call still runs; the result is dropped.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // GetNtpTimeSecond needs no arguments, so empty but present DISPPARAMS are enough for it to
    // run.
    EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib), 8, DISPATCH_METHOD, &none, nullptr,
                            nullptr, nullptr),
              S_OK);
    EXPECT_EQ(lib.calls, 1);
    VariantClear(&one);
}

} // namespace

} // namespace kestro::hosting::testing

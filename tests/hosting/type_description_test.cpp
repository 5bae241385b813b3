// Calls by name against the type description of IOTPLib: names to DISPIDs, arguments in reverse
// order, the automation conversions, the errors for calls that do not fit (none of which may reach
// a method), and RegisterOTP's out strings through by-reference strings and variants.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "fake_otplib.h"
#include "kestro/hosting/type_description.h"

namespace kestro::hosting {
namespace {

using testing::FakeOTPLib;

// Owns the VARIANTs of one call; rgvarg order is the reverse of the parameters.
struct Arguments {
    std::vector<VARIANT> values;
    ~Arguments() {
        for (auto& v : values)
            VariantClear(&v);
    }
    // Parameters in declaration order; stored reversed.
    explicit Arguments(std::initializer_list<VARIANT> parameters) : values(parameters) {
        std::reverse(values.begin(), values.end());
    }
    DISPPARAMS Params() { return {values.data(), nullptr, static_cast<UINT>(values.size()), 0}; }
};

VARIANT Str(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text ? SysAllocString(text) : nullptr;
    return v;
}

VARIANT Of(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

class TypeDescriptionTest : public ::testing::Test {
  protected:
    HRESULT Call(DISPID id, Arguments& args, VARIANT* result = nullptr, UINT* argError = nullptr,
                 WORD flags = DISPATCH_METHOD) {
        DISPPARAMS params = args.Params();
        return info_->Invoke(static_cast<IOTPLib*>(&lib_), id, flags, &params, result, nullptr,
                             argError);
    }
    ITypeInfo* info_ = IOTPLibTypeInfo();
    FakeOTPLib lib_;
};

TEST(TypeDescription, NamesResolveCaseInsensitively) {
    struct Case {
        const char16_t* name;
        DISPID id;
    };
    const Case cases[] = {
        {u"RegisterOTP", 1},      {u"SetPIN", 2},        {u"ChangePIN", 3},
        {u"FetchPasscode", 4},    {u"fetchpasscode", 4}, {u"GetEnvInfo", 5},
        {u"MatchPIN", 6},         {u"GetNtpTime", 7},    {u"GETNTPTIMESECOND", 8},
        {u"GetNtpTimeSecond", 8},
    };
    ITypeInfo* info = IOTPLibTypeInfo();
    for (const auto& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        MEMBERID id = 0;
        EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), S_OK);
        EXPECT_EQ(id, c.id);
    }
    for (const char16_t* unknown : {u"Fetch", u"FetchPasscodeX", u"", u"SetPIN "}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(unknown)};
        MEMBERID id = 0;
        EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(id, DISPID_UNKNOWN);
    }
}

TEST(TypeDescription, ParameterNamesAndBadRequests) {
    ITypeInfo* info = IOTPLibTypeInfo();
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"registerotp"),
                        const_cast<LPOLESTR>(u"PBSTRERRORDESC"), const_cast<LPOLESTR>(u"bstrID")};
    MEMBERID ids[3] = {};
    ASSERT_EQ(info->GetIDsOfNames(names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids[2], 0);

    names[1] = const_cast<LPOLESTR>(u"bstrKey");
    EXPECT_EQ(info->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    LPOLESTR none[] = {nullptr};
    EXPECT_EQ(info->GetIDsOfNames(none, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(info->GetIDsOfNames(nullptr, 1, ids), E_INVALIDARG);
    EXPECT_EQ(info->GetIDsOfNames(names, 0, ids), E_INVALIDARG);
    EXPECT_EQ(info->GetIDsOfNames(names, 1, nullptr), E_INVALIDARG);
}

TEST_F(TypeDescriptionTest, Dispid5RunsGetEnvInfo) {
    lib_.text = u"Kestro___30___6___0";
    Arguments none({});
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(5, none, &result), S_OK);
    EXPECT_EQ(lib_.lastMethod, 5);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"Kestro___30___6___0");
    VariantClear(&result);
}

TEST_F(TypeDescriptionTest, ArgumentsArriveInReverseOrderAndTheRetvalIsTheResult) {
    Arguments args({Str(u"KEY-01234567890123456"), Str(u"1234")});
    VARIANT result;
    VariantInit(&result);
    lib_.number = -3;
    ASSERT_EQ(Call(2, args, &result), S_OK);
    EXPECT_EQ(lib_.lastMethod, 2);
    ASSERT_EQ(lib_.arguments.size(), 2u);
    EXPECT_EQ(*lib_.arguments[0], u"KEY-01234567890123456");
    EXPECT_EQ(*lib_.arguments[1], u"1234");
    EXPECT_EQ(result.vt, VT_INT);
    EXPECT_EQ(result.intVal, -3);

    // No result variant: the passcode string is freed, not leaked.
    Arguments fetch({Str(u"k"), Str(u"p")});
    EXPECT_EQ(Call(4, fetch), S_OK);
    EXPECT_EQ(lib_.lastMethod, 4);
}

TEST_F(TypeDescriptionTest, StringParametersTakeIntegersAndStringsAsAutomationConverts) {
    std::int64_t i8 = INT64_MIN;
    LONG i4 = 654321;
    BSTR held = SysAllocString(u"by-ref");
    VARIANT inner = Str(u"inside");
    struct Case {
        const char* name;
        VARIANT value;
        std::optional<std::u16string> expected;
    };
    auto make = [](VARTYPE vt, auto setter) {
        VARIANT v = Of(vt);
        setter(v);
        return v;
    };
    std::vector<Case> cases = {
        {"VT_I4", make(VT_I4, [](VARIANT& v) { v.lVal = 123456; }), u"123456"},
        {"VT_I2", make(VT_I2, [](VARIANT& v) { v.iVal = -5; }), u"-5"},
        {"VT_I1", make(VT_I1, [](VARIANT& v) { v.cVal = -128; }), u"-128"},
        {"VT_UI1", make(VT_UI1, [](VARIANT& v) { v.bVal = 255; }), u"255"},
        {"VT_UI2", make(VT_UI2, [](VARIANT& v) { v.uiVal = 65535; }), u"65535"},
        {"VT_UI4", make(VT_UI4, [](VARIANT& v) { v.ulVal = 4294967295u; }), u"4294967295"},
        {"VT_UI8", make(VT_UI8, [](VARIANT& v) { v.ullVal = UINT64_MAX; }),
         u"18446744073709551615"},
        {"VT_INT", make(VT_INT, [](VARIANT& v) { v.intVal = INT_MIN; }), u"-2147483648"},
        {"VT_UINT", make(VT_UINT, [](VARIANT& v) { v.uintVal = 0; }), u"0"},
        {"VT_BYREF|VT_I8", make(VT_BYREF | VT_I8, [&](VARIANT& v) { v.byref = &i8; }),
         u"-9223372036854775808"},
        {"VT_BYREF|VT_I4", make(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &i4; }), u"654321"},
        {"VT_BYREF|VT_BSTR", make(VT_BYREF | VT_BSTR, [&](VARIANT& v) { v.pbstrVal = &held; }),
         u"by-ref"},
        {"VT_BYREF|VT_VARIANT",
         make(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &inner; }), u"inside"},
        {"VT_EMPTY", Of(VT_EMPTY), u""},
        {"null BSTR", Str(nullptr), std::nullopt},
    };
    for (auto& c : cases) {
        DISPPARAMS params = {&c.value, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        lib_.arguments.clear();
        ASSERT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 6, DISPATCH_METHOD, &params, &result,
                                nullptr, nullptr),
                  S_OK)
            << c.name;
        ASSERT_EQ(lib_.arguments.size(), 1u) << c.name;
        EXPECT_EQ(lib_.arguments[0], c.expected) << c.name;
        // By-reference arguments belong to the caller: they are unchanged.
        if (c.value.vt == VT_BSTR)
            SysFreeString(c.value.bstrVal);
    }
    EXPECT_EQ(std::u16string(held), u"by-ref");
    EXPECT_EQ(inner.vt, VT_BSTR);
    SysFreeString(held);
    VariantClear(&inner);
}

TEST_F(TypeDescriptionTest, ArgumentsThatDoNotConvertAreTypeMismatches) {
    VARIANT nested = Of(VT_BYREF | VT_VARIANT);
    VARIANT inner = Of(VT_EMPTY);
    nested.pvarVal = &inner;
    struct Case {
        const char* name;
        VARIANT value;
    };
    auto make = [](VARTYPE vt, auto setter) {
        VARIANT v = Of(vt);
        setter(v);
        return v;
    };
    const Case cases[] = {
        {"VT_NULL", Of(VT_NULL)},
        {"VT_R8", make(VT_R8, [](VARIANT& v) { v.dblVal = 1.5; })},
        {"VT_BOOL", make(VT_BOOL, [](VARIANT& v) { v.boolVal = -1; })},
        {"VT_DATE", Of(VT_DATE)},
        {"VT_DISPATCH", Of(VT_DISPATCH)},
        {"VT_ERROR", Of(VT_ERROR)},
        {"unknown VARTYPE", Of(0x7777)},
        {"array flag", Of(0x2000 | VT_BSTR)},
        {"VT_BYREF|VT_I4 null", Of(VT_BYREF | VT_I4)},
        {"VT_BYREF|VT_BSTR null", Of(VT_BYREF | VT_BSTR)},
        {"VT_BYREF|VT_VARIANT null", Of(VT_BYREF | VT_VARIANT)},
        {"reference to a reference",
         make(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &nested; })},
        {"VT_BYREF|VT_NULL variant", make(VT_BYREF | VT_R8, [](VARIANT& v) { v.byref = nullptr; })},
    };
    for (const auto& c : cases) {
        // The bad value as the first parameter of SetPIN: rgvarg index 1.
        VARIANT args[2] = {Of(VT_EMPTY), c.value};
        DISPPARAMS params = {args, nullptr, 2, 0};
        UINT argError = 99;
        EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 2, DISPATCH_METHOD, &params, nullptr,
                                nullptr, &argError),
                  DISP_E_TYPEMISMATCH)
            << c.name;
        EXPECT_EQ(argError, 1u) << c.name;
    }
    EXPECT_EQ(lib_.calls, 0);
}

TEST_F(TypeDescriptionTest, CallsThatDoNotFitNeverReachAMethod) {
    VARIANT one = Str(u"x");
    DISPID named = 0;
    struct Case {
        const char* name;
        DISPID id;
        WORD flags;
        DISPPARAMS params;
        bool nullParams;
        HRESULT expected;
    };
    const Case cases[] = {
        {"too few", 2, DISPATCH_METHOD, {&one, nullptr, 1, 0}, false, DISP_E_BADPARAMCOUNT},
        {"too many", 5, DISPATCH_METHOD, {&one, nullptr, 1, 0}, false, DISP_E_BADPARAMCOUNT},
        {"huge count",
         6,
         DISPATCH_METHOD,
         {&one, nullptr, 0x7fffffff, 0},
         false,
         DISP_E_BADPARAMCOUNT},
        {"huge count, no array",
         6,
         DISPATCH_METHOD,
         {nullptr, nullptr, 0xffffffffu, 0},
         false,
         DISP_E_BADPARAMCOUNT},
        {"count without array", 6, DISPATCH_METHOD, {nullptr, nullptr, 1, 0}, false, E_INVALIDARG},
        {"named argument", 6, DISPATCH_METHOD, {&one, &named, 1, 1}, false, DISP_E_NONAMEDARGS},
        {"named count, null names",
         6,
         DISPATCH_METHOD,
         {&one, nullptr, 1, 1},
         false,
         DISP_E_NONAMEDARGS},
        {"no DISPPARAMS", 5, DISPATCH_METHOD, {}, true, E_INVALIDARG},
        {"DISPID 0", 0, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND},
        {"DISPID 9", 9, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND},
        {"DISPID -1", -1, DISPATCH_METHOD, {}, false, DISP_E_MEMBERNOTFOUND},
        {"property get", 5, DISPATCH_PROPERTYGET, {}, false, DISP_E_MEMBERNOTFOUND},
        {"property put", 5, DISPATCH_PROPERTYPUT, {}, false, DISP_E_MEMBERNOTFOUND},
    };
    for (auto c : cases) {
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), c.id, c.flags,
                                c.nullParams ? nullptr : &c.params, &result, nullptr, nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(result.vt, VT_EMPTY) << c.name;
    }
    DISPPARAMS empty = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(info_->Invoke(nullptr, 5, DISPATCH_METHOD, &empty, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(lib_.calls, 0);
    // A script's "x = o.GetEnvInfo" asks for method and property get at once: that is a call.
    EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 5, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                            &empty, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(lib_.calls, 1);
    VariantClear(&one);
}

TEST_F(TypeDescriptionTest, AFailingMethodIsAnException) {
    lib_.status = E_OUTOFMEMORY;
    DISPPARAMS empty = {nullptr, nullptr, 0, 0};
    EXCEPINFO exception;
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 7, DISPATCH_METHOD, &empty, &result,
                            &exception, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(exception.scode, E_OUTOFMEMORY);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

// RegisterOTP(id, code, ec, ed): VBScript passes ec and ed as by-reference variants, hosts like
// kestro as by-reference strings; both come back filled.
TEST_F(TypeDescriptionTest, RegisterOtpFillsByReferenceVariants) {
    VARIANT code = Of(VT_EMPTY);
    VARIANT desc = Str(u"old text the call replaces");
    VARIANT refCode = Of(VT_BYREF | VT_VARIANT);
    refCode.pvarVal = &code;
    VARIANT refDesc = Of(VT_BYREF | VT_VARIANT);
    refDesc.pvarVal = &desc;
    VARIANT args[4] = {refDesc, refCode, Str(u"code"), Str(u"alice")};
    DISPPARAMS params = {args, nullptr, 4, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 1, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
              S_OK);
    EXPECT_EQ(*lib_.arguments[0], u"alice");
    EXPECT_EQ(*lib_.arguments[1], u"code");
    ASSERT_EQ(code.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(code.bstrVal), u"QMT110");
    ASSERT_EQ(desc.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(desc.bstrVal), u"no server");
    EXPECT_EQ(result.vt, VT_INT);
    EXPECT_EQ(result.intVal, -110);
    VariantClear(&code);
    VariantClear(&desc);
    VariantClear(&args[2]);
    VariantClear(&args[3]);
}

TEST_F(TypeDescriptionTest, RegisterOtpFillsByReferenceStrings) {
    BSTR code = nullptr;
    BSTR desc = nullptr;
    VARIANT refCode = Of(VT_BYREF | VT_BSTR);
    refCode.pbstrVal = &code;
    VARIANT refDesc = Of(VT_BYREF | VT_BSTR);
    refDesc.pbstrVal = &desc;
    VARIANT args[4] = {refDesc, refCode, Str(u"code"), Str(u"alice")};
    DISPPARAMS params = {args, nullptr, 4, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 1, DISPATCH_METHOD, &params, &result,
                            nullptr, nullptr),
              S_OK);
    EXPECT_EQ(std::u16string(code), u"QMT110");
    EXPECT_EQ(std::u16string(desc), u"no server");
    EXPECT_EQ(result.intVal, -110);
    SysFreeString(code);
    SysFreeString(desc);
    VariantClear(&args[2]);
    VariantClear(&args[3]);
}

TEST_F(TypeDescriptionTest, RegisterOtpRefusesByValueOutArguments) {
    BSTR code = nullptr;
    VARIANT refCode = Of(VT_BYREF | VT_BSTR);
    refCode.pbstrVal = &code;
    VARIANT int4 = Of(VT_I4);
    const struct {
        const char* name;
        VARIANT code, desc;
        UINT argError;
    } cases[] = {
        {"by-value string for the description", refCode, Str(u"x"), 0},
        {"by-value string for the code", Str(u"y"), refCode, 1},
        {"empty for the code", Of(VT_EMPTY), refCode, 1},
        {"integer for the description", refCode, int4, 0},
    };
    for (auto c : cases) {
        VARIANT args[4] = {c.desc, c.code, Str(u"code"), Str(u"alice")};
        DISPPARAMS params = {args, nullptr, 4, 0};
        UINT argError = 99;
        EXPECT_EQ(info_->Invoke(static_cast<IOTPLib*>(&lib_), 1, DISPATCH_METHOD, &params, nullptr,
                                nullptr, &argError),
                  DISP_E_TYPEMISMATCH)
            << c.name;
        EXPECT_EQ(argError, c.argError) << c.name;
        for (auto& v : args)
            VariantClear(&v);
    }
    EXPECT_EQ(lib_.calls, 0);
    EXPECT_EQ(code, nullptr);
}

TEST(TypeDescription, MatchesTheInterface) {
    auto methods = IOTPLibMethods();
    ASSERT_EQ(methods.size(), 8u);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(methods[i].id, static_cast<DISPID>(i + 1));
        EXPECT_EQ(std::string("method ") + methods[i].name, methods[i].helpString);
    }
    void* out = nullptr;
    EXPECT_EQ(IOTPLibTypeInfo()->QueryInterface(IID_ITypeInfo, &out), S_OK);
    EXPECT_EQ(out, IOTPLibTypeInfo());
    IOTPLibTypeInfo()->Release();
    EXPECT_EQ(IOTPLibTypeInfo()->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST(TypeDescription, IOTPLib2AddsReplacePinAfterTheEightAndIOTPLibDoesNotSeeIt) {
    auto methods = IOTPLib2Methods();
    ASSERT_EQ(methods.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(&methods[i], &IOTPLibMethods()[i]);
    EXPECT_EQ(methods[8].id, 9);
    EXPECT_STREQ(methods[8].name, "ReplacePIN");
    EXPECT_EQ(methods[8].ArgumentCount(), 3u);

    FakeOTPLib lib;
    Arguments args{Str(u"key"), Str(u"old"), Str(u"new")};
    DISPPARAMS params = args.Params();
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(IOTPLibTypeInfo()->Invoke(static_cast<IOTPLib*>(&lib), 9, DISPATCH_METHOD, &params,
                                        &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(lib.calls, 0);
    ASSERT_EQ(IOTPLib2TypeInfo()->Invoke(static_cast<IOTPLib2*>(&lib), 9, DISPATCH_METHOD, &params,
                                         &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(lib.lastMethod, 9);
    ASSERT_EQ(lib.arguments.size(), 3u);
    EXPECT_EQ(lib.arguments[0], u"key");
    EXPECT_EQ(lib.arguments[1], u"old");
    EXPECT_EQ(lib.arguments[2], u"new");
    EXPECT_EQ(result.vt, VT_INT);
    EXPECT_EQ(result.intVal, lib.number);
    // Names the same way: IOTPLib does not know it, IOTPLib2 gives 9.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ReplacePIN")};
    MEMBERID id = 0;
    EXPECT_EQ(IOTPLibTypeInfo()->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(IOTPLib2TypeInfo()->GetIDsOfNames(names, 1, &id), S_OK);
    EXPECT_EQ(id, 9);
}

} // namespace
} // namespace kestro::hosting

// Calls by name against the type description of IOTPLib: names to DISPIDs, arguments in reverse
// order and a failing method. What every argument form gives is the invoke table's
// (invoke_table_test.cpp), which runs on Windows too.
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
    // VARIANT copies are shallow, so these entries hold the same BSTR pointers that Str allocated
    // and this vector becomes their one owner. Copying an Arguments object would make two
    // destructors free the same strings.
    std::vector<VARIANT> values;
    ~Arguments() {
        for (auto& v : values)
            VariantClear(&v);
    }
    // Parameters in declaration order; stored reversed.
    explicit Arguments(std::initializer_list<VARIANT> parameters) : values(parameters) {
        // DISPPARAMS wants the last parameter first: Str(u"KEY") then Str(u"1234") leaves
        // values[0] as "1234" and values[1] as "KEY".
        std::reverse(values.begin(), values.end());
    }
    // The result only borrows the vector's storage, so the Arguments object must outlive the
    // Invoke call and must not be resized in between. The null and the 0 say that there are no
    // named arguments, so each one is matched by position.
    DISPPARAMS Params() { return {values.data(), nullptr, static_cast<UINT>(values.size()), 0}; }
};

// Returns a VARIANT that owns a new BSTR, which the caller must clear; here Arguments does so. A
// null text still gives VT_BSTR, with a null pointer, which automation reads as an empty string
// and not as a missing argument.
VARIANT Str(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text ? SysAllocString(text) : nullptr;
    return v;
}

class TypeDescriptionTest : public ::testing::Test {
  protected:
    HRESULT Call(DISPID id, Arguments& args, VARIANT* result = nullptr, UINT* argError = nullptr,
                 WORD flags = DISPATCH_METHOD) {
        DISPPARAMS params = args.Params();
        // Invoke takes the instance as an untyped pointer and calls through its vtable, so the
        // cast to IOTPLib* must come first. Passing &lib_ directly could hand over the address of
        // another base of the fake.
        return info_->Invoke(static_cast<IOTPLib*>(&lib_), id, flags, &params, result, nullptr,
                             argError);
    }
    // IOTPLibTypeInfo hands out the same object on every call, as MatchesTheInterface checks, so
    // the fixture keeps the plain pointer and does not release it.
    ITypeInfo* info_ = IOTPLibTypeInfo();
    FakeOTPLib lib_;
};

TEST(TypeDescription, NamesResolveCaseInsensitively) {
    struct Case {
        const char16_t* name;
        DISPID id;
    };
    // GetNtpTime is a prefix of GetNtpTimeSecond, so the pair 7 and 8 shows that the whole name is
    // compared. The oddly cased rows must give the same DISPID as the declared spelling.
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
    // A shortened name, a lengthened one, an empty one and one with a trailing blank all miss, so
    // nothing is trimmed or completed. The id starts at 0 to show that a miss writes
    // DISPID_UNKNOWN and does not leave the slot alone.
    for (const char16_t* unknown : {u"Fetch", u"FetchPasscodeX", u"", u"SetPIN "}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(unknown)};
        MEMBERID id = 0;
        EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(id, DISPID_UNKNOWN);
    }
}

TEST(TypeDescription, ParameterNamesAndBadRequests) {
    ITypeInfo* info = IOTPLibTypeInfo();
    // The first name is the method and the rest are its parameters, in whatever order the caller
    // likes. A parameter's id is its zero-based place in the declaration, so the error description
    // gives 3 and bstrID gives 0, again without regard to case.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"registerotp"),
                        const_cast<LPOLESTR>(u"PBSTRERRORDESC"), const_cast<LPOLESTR>(u"bstrID")};
    MEMBERID ids[3] = {};
    ASSERT_EQ(info->GetIDsOfNames(names, 3, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(ids[2], 0);

    // RegisterOTP has no parameter of this name, so the request as a whole fails, yet the method's
    // own id is still expected in ids[0] and only the unknown name's slot is checked for
    // DISPID_UNKNOWN.
    names[1] = const_cast<LPOLESTR>(u"bstrKey");
    EXPECT_EQ(info->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    // A null entry inside the array counts as an unknown name, while a null array, a count of 0 or
    // a null output array is a bad argument. In those last two calls names[0] is valid, so the
    // error can only come from the argument under test.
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
    // The string in the result belongs to the caller once Invoke returns, so the test has to free
    // it.
    VariantClear(&result);
}

TEST_F(TypeDescriptionTest, ArgumentsArriveInReverseOrderAndTheRetvalIsTheResult) {
    // Written in declaration order, key then PIN, and stored reversed. The fake must see the key
    // at index 0 again, which proves that Invoke undoes the reversal.
    Arguments args({Str(u"KEY-01234567890123456"), Str(u"1234")});
    VARIANT result;
    VariantInit(&result);
    // The fake answers with this number through its retval parameter, and Invoke must turn it into
    // a VT_I4 result. A negative value also shows that the sign survives.
    lib_.number = -3;
    ASSERT_EQ(Call(2, args, &result), S_OK);
    EXPECT_EQ(lib_.lastMethod, 2);
    ASSERT_EQ(lib_.arguments.size(), 2u);
    EXPECT_EQ(*lib_.arguments[0], u"KEY-01234567890123456");
    EXPECT_EQ(*lib_.arguments[1], u"1234");
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, -3);

    // No result variant: the passcode string is freed, not leaked.
    Arguments fetch({Str(u"k"), Str(u"p")});
    EXPECT_EQ(Call(4, fetch), S_OK);
    EXPECT_EQ(lib_.lastMethod, 4);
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
    // The method's own HRESULT travels in scode, while Invoke itself returns only
    // DISP_E_EXCEPTION. The result must stay VT_EMPTY, so a caller cannot mistake it for an
    // answer.
    EXPECT_EQ(exception.scode, E_OUTOFMEMORY);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST(TypeDescription, MatchesTheInterface) {
    auto methods = IOTPLibMethods();
    ASSERT_EQ(methods.size(), 8u);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        // DISPIDs run from 1 in table order, so entry 1 has id 2 and the help string "method
        // SetPIN". Inserting a method anywhere but at the end would renumber those after it and
        // break callers that stored an id.
        EXPECT_EQ(methods[i].id, static_cast<DISPID>(i + 1));
        EXPECT_EQ(std::string("method ") + methods[i].name, methods[i].helpString);
    }
    void* out = nullptr;
    EXPECT_EQ(IOTPLibTypeInfo()->QueryInterface(IID_ITypeInfo, &out), S_OK);
    EXPECT_EQ(out, IOTPLibTypeInfo());
    // Balances the reference that the successful QueryInterface added.
    IOTPLibTypeInfo()->Release();
    EXPECT_EQ(IOTPLibTypeInfo()->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    // A refused interface must also null the output, which still held the pointer from the
    // successful query.
    EXPECT_EQ(out, nullptr);
}

TEST(TypeDescription, IOTPLib2AddsReplacePinAfterTheEightAndIOTPLibDoesNotSeeIt) {
    auto methods = IOTPLib2Methods();
    ASSERT_EQ(methods.size(), 9u);
    // Compares addresses and not contents: the first eight entries of IOTPLib2 must be the very
    // same objects as IOTPLib's, so the two descriptions cannot drift apart.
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
    // The fake implements both interfaces, so the DISPID must be refused by the description alone,
    // before any method runs; calls staying at 0 shows that.
    EXPECT_EQ(IOTPLibTypeInfo()->Invoke(static_cast<IOTPLib*>(&lib), 9, DISPATCH_METHOD, &params,
                                        &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(lib.calls, 0);
    // The same params are used again, since Invoke only reads the arguments and they still belong
    // to args.
    ASSERT_EQ(IOTPLib2TypeInfo()->Invoke(static_cast<IOTPLib2*>(&lib), 9, DISPATCH_METHOD, &params,
                                         &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(lib.lastMethod, 9);
    ASSERT_EQ(lib.arguments.size(), 3u);
    EXPECT_EQ(lib.arguments[0], u"key");
    EXPECT_EQ(lib.arguments[1], u"old");
    EXPECT_EQ(lib.arguments[2], u"new");
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, lib.number);
    // Names the same way: IOTPLib does not know it, IOTPLib2 gives 9.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ReplacePIN")};
    MEMBERID id = 0;
    EXPECT_EQ(IOTPLibTypeInfo()->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(IOTPLib2TypeInfo()->GetIDsOfNames(names, 1, &id), S_OK);
    EXPECT_EQ(id, 9);
}

} // namespace
} // namespace kestro::hosting

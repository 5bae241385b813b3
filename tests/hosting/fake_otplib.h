// An IOTPLib2 that records what reaches it, for checking calls by name without the token behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestro/agent/iotplib.h"

namespace kestro::hosting::testing {

class FakeOTPLib final : public IOTPLib2 {
  public:
    // The method that ran last (0: none) and its string arguments (nullopt: a null BSTR).
    int calls = 0;
    DISPID lastMethod = 0;
    std::vector<std::optional<std::u16string>> arguments;
    // What the methods hand back.
    int number = 7;
    std::u16string text = u"123456";
    // Returned by the nine IOTPLib2 methods after they have filled their outputs, so a failing
    // status still comes with values set.
    HRESULT status = S_OK;

    // Any interface id is accepted and no reference is counted.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // The counts are constants and Release never deletes: the fake's lifetime belongs to whoever
    // declared it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // Unlike the other methods this one ignores number and text and always hands back the same
    // three values. The two strings are newly allocated and belong to the caller.
    HRESULT RegisterOTP(BSTR id, BSTR code, BSTR* errorCode, BSTR* errorDesc,
                        int* result) override {
        Record(1, {id, code});
        *errorCode = SysAllocString(u"QMT110");
        *errorDesc = SysAllocString(u"no server");
        *result = -110;
        return status;
    }
    HRESULT SetPIN(BSTR key, BSTR pin, int* result) override {
        return Number(2, {key, pin}, result);
    }
    HRESULT ChangePIN(BSTR key, BSTR pin, int* result) override {
        return Number(3, {key, pin}, result);
    }
    HRESULT FetchPasscode(BSTR key, BSTR pin, BSTR* out) override {
        return Text(4, {key, pin}, out);
    }
    HRESULT GetEnvInfo(BSTR* out) override { return Text(5, {}, out); }
    HRESULT MatchPIN(BSTR pin, int* result) override { return Number(6, {pin}, result); }
    HRESULT GetNtpTime(BSTR* out) override { return Text(7, {}, out); }
    HRESULT GetNtpTimeSecond(int* result) override { return Number(8, {}, result); }
    // Three strings are recorded in declaration order, so a caller that swaps the old and new PIN
    // is noticed.
    HRESULT ReplacePIN(BSTR key, BSTR oldPin, BSTR newPin, int* result) override {
        return Number(9, {key, oldPin, newPin}, result);
    }

  private:
    // Keeps only the latest call's arguments, while calls keeps adding up. Copying by SysStringLen
    // preserves embedded nulls, and a null BSTR becomes nullopt so that it stays distinct from an
    // empty string.
    void Record(DISPID id, std::initializer_list<BSTR> strings) {
        ++calls;
        lastMethod = id;
        arguments.clear();
        for (BSTR s : strings)
            arguments.push_back(
                s ? std::optional<std::u16string>(std::u16string(s, SysStringLen(s)))
                  : std::nullopt);
    }
    // Shared path of the methods that return an int: the call is recorded first, then number is
    // handed out.
    HRESULT Number(DISPID id, std::initializer_list<BSTR> strings, int* result) {
        Record(id, strings);
        *result = number;
        return status;
    }
    // Shared path of the methods that return a string. Each call allocates a new BSTR from text,
    // which the caller must free.
    HRESULT Text(DISPID id, std::initializer_list<BSTR> strings, BSTR* out) {
        Record(id, strings);
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return status;
    }
};

} // namespace kestro::hosting::testing

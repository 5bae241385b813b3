// The type information of IOTPLib and of IOTPLib2: resolves names and invokes methods through the
// function table, binding the arguments by the argument contract first (invoke_contract.h), so that
// a call that does not fit never reaches a method.
#include <atomic>

#include "kestro/agent/iotplib.h"
#include "kestro/hosting/invoke_contract.h"
#include "kestro/hosting/type_description.h"

namespace kestro::hosting {

namespace {

class IOTPLibTypeInfoObject final : public ITypeInfo {
  public:
    explicit IOTPLibTypeInfoObject(std::span<const MethodDescription> (*methods)())
        : methods_(methods) {}

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ITypeInfo))
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ITypeInfo*>(this);
        return S_OK;
    }
    // The object lives as long as the process; the count is kept for callers that read it.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override { return refs_.fetch_sub(1, std::memory_order_relaxed) - 1; }

    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        if (!names || !ids || count == 0)
            return E_INVALIDARG;
        const MethodDescription* method = FindMethod(methods_(), names[0]);
        ids[0] = method ? method->id : DISPID_UNKNOWN;
        HRESULT hr = method ? S_OK : DISP_E_UNKNOWNNAME;
        // Further names are the method's parameters, numbered by their position.
        for (UINT i = 1; i < count; ++i) {
            int position = (method && hr == S_OK) ? FindParameter(*method, names[i]) : -1;
            ids[i] = position >= 0 ? position : DISPID_UNKNOWN;
            if (position < 0)
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override {
        if (!instance)
            return E_INVALIDARG;
        BoundCall call;
        HRESULT bound = call.Bind(id, flags, params, argError, methods_());
        if (FAILED(bound))
            return bound;
        const MethodDescription& method = call.method();

        IOTPLib* lib = static_cast<IOTPLib*>(instance);
        int number = 0;
        BSTR text = nullptr;
        HRESULT hr = E_UNEXPECTED;
        switch (method.id) {
        case 1:
            hr = lib->RegisterOTP(call.In(0), call.In(1), call.Out(2), call.Out(3), &number);
            break;
        case 2:
            hr = lib->SetPIN(call.In(0), call.In(1), &number);
            break;
        case 3:
            hr = lib->ChangePIN(call.In(0), call.In(1), &number);
            break;
        case 4:
            hr = lib->FetchPasscode(call.In(0), call.In(1), &text);
            break;
        case 5:
            hr = lib->GetEnvInfo(&text);
            break;
        case 6:
            hr = lib->MatchPIN(call.In(0), &number);
            break;
        case 7:
            hr = lib->GetNtpTime(&text);
            break;
        case 8:
            hr = lib->GetNtpTimeSecond(&number);
            break;
        case 9:
            // Found only in IOTPLib2's description, whose instances are IOTPLib2.
            hr = static_cast<IOTPLib2*>(lib)->ReplacePIN(call.In(0), call.In(1), call.In(2), &number);
            break;
        default:
            break;
        }

        call.Deliver(SUCCEEDED(hr));
        if (FAILED(hr)) {
            SysFreeString(text);
            if (exception) {
                *exception = EXCEPINFO{};
                exception->scode = hr;
            }
            return DISP_E_EXCEPTION;
        }
        if (!result) {
            SysFreeString(text);
            return S_OK;
        }
        VariantInit(result);
        // An int comes back as VT_I4, as the platform's type information hands it back.
        if (method.RetvalKind() == ParamKind::RetInt) {
            result->vt = VT_I4;
            result->lVal = number;
        } else {
            result->vt = VT_BSTR;
            result->bstrVal = text;
        }
        return S_OK;
    }

  private:
    std::span<const MethodDescription> (*methods_)();
    std::atomic<ULONG> refs_{1};
};

IOTPLibTypeInfoObject g_typeInfo(&IOTPLibMethods);
IOTPLibTypeInfoObject g_typeInfo2(&IOTPLib2Methods);

} // namespace

ITypeInfo* IOTPLibTypeInfo() {
    return &g_typeInfo;
}

ITypeInfo* IOTPLib2TypeInfo() {
    return &g_typeInfo2;
}

} // namespace kestro::hosting

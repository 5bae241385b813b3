// The type information of IOTPLib and of IOTPLib2: resolves names and invokes methods through the
// function table, checking and converting the arguments against the type description first, so that
// a call that does not fit never reaches a method.
#include <atomic>

#include "kestro/agent/iotplib.h"
#include "kestro/hosting/argument_coercion.h"
#include "kestro/hosting/type_description.h"

namespace kestro::hosting {

namespace {

// Where an [out] BSTR* argument's result goes once the method has returned.
struct OutString {
    BSTR* target = nullptr;     // VT_BYREF|VT_BSTR: the caller's BSTR itself
    VARIANT* variant = nullptr; // VT_BYREF|VT_VARIANT: stored there as VT_BSTR afterwards
    BSTR local = nullptr;       // what the method writes when variant is set
    BSTR* Pointer() { return variant ? &local : target; }
};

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
        const MethodDescription* method = FindMethod(methods_(), id);
        // Every member is a method: a property access finds nothing.
        if (!method || !(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        if (!params)
            return E_INVALIDARG;
        if (params->cNamedArgs != 0)
            return DISP_E_NONAMEDARGS;
        const UINT argc = params->cArgs;
        if (argc != method->ArgumentCount())
            return DISP_E_BADPARAMCOUNT;
        if (argc != 0 && !params->rgvarg)
            return E_INVALIDARG;

        // Arguments arrive last first: parameter i is rgvarg[argc - 1 - i].
        StringArgument strings[4];
        OutString outs[4];
        for (UINT i = 0; i < argc; ++i) {
            VARIANT& argument = params->rgvarg[argc - 1 - i];
            HRESULT hr = S_OK;
            if (method->params[i].kind == ParamKind::InString) {
                hr = strings[i].Assign(argument);
            } else if (argument.vt == (VT_BYREF | VT_BSTR) && argument.pbstrVal) {
                outs[i].target = argument.pbstrVal;
            } else if (argument.vt == (VT_BYREF | VT_VARIANT) && argument.pvarVal &&
                       method->id == 1) {
                // A script's by-reference variable: RegisterOTP fills it with a string.
                outs[i].variant = argument.pvarVal;
            } else {
                hr = DISP_E_TYPEMISMATCH;
            }
            if (FAILED(hr)) {
                if (argError && hr == DISP_E_TYPEMISMATCH)
                    *argError = argc - 1 - i;
                return hr;
            }
        }

        IOTPLib* lib = static_cast<IOTPLib*>(instance);
        int number = 0;
        BSTR text = nullptr;
        HRESULT hr = E_UNEXPECTED;
        switch (method->id) {
        case 1:
            hr = lib->RegisterOTP(strings[0].get(), strings[1].get(), outs[2].Pointer(),
                                  outs[3].Pointer(), &number);
            break;
        case 2:
            hr = lib->SetPIN(strings[0].get(), strings[1].get(), &number);
            break;
        case 3:
            hr = lib->ChangePIN(strings[0].get(), strings[1].get(), &number);
            break;
        case 4:
            hr = lib->FetchPasscode(strings[0].get(), strings[1].get(), &text);
            break;
        case 5:
            hr = lib->GetEnvInfo(&text);
            break;
        case 6:
            hr = lib->MatchPIN(strings[0].get(), &number);
            break;
        case 7:
            hr = lib->GetNtpTime(&text);
            break;
        case 8:
            hr = lib->GetNtpTimeSecond(&number);
            break;
        case 9:
            // Found only in IOTPLib2's description, whose instances are IOTPLib2.
            hr = static_cast<IOTPLib2*>(lib)->ReplacePIN(strings[0].get(), strings[1].get(),
                                                         strings[2].get(), &number);
            break;
        default:
            break;
        }

        for (auto& out : outs) {
            if (!out.variant)
                continue;
            VariantClear(out.variant);
            out.variant->vt = VT_BSTR;
            out.variant->bstrVal = out.local;
        }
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
        if (method->RetvalKind() == ParamKind::RetInt) {
            result->vt = VT_INT;
            result->intVal = number;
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

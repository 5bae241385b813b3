// The type-information cache of IOTPLib and IOTPLib2 on Windows: filled once per interface, under
// a process-wide lock, from
// the registered type library (LoadRegTypeLib of KESTROAGENTLib 1.0); released at unload. Until
// the library is registered, calls by name fail with LoadRegTypeLib's error and nothing is
// cached, so a later registration takes effect in a running process.
//
// What the cache hands out is the registered type information itself, seen through a thin
// ITypeInfo of our own that forwards every member unchanged except one case of Invoke: script
// hosts pass RegisterOTP's two [out] strings as VT_BYREF|VT_VARIANT (a VBScript variable by
// reference), which the platform's ITypeInfo::Invoke may refuse as a type mismatch. For those two
// arguments the call gets strings of our own, and on return each result is stored in the
// caller's variant as VT_BSTR. Everything else goes through the type information as it stands.
#include "kestro/hosting/type_info_cache.h"

#include <atomic>
#include <mutex>
#include <new>

#include "kestro/agent/identifiers.h"

namespace kestro::hosting {
namespace {

constexpr MEMBERID kRegisterOTP = 1;
// The type library's own locale, under which RegisterTypeLib records it.
constexpr LCID kLibraryLocale = 0x0409;
// RegisterOTP's parameters in the caller's order; DISPPARAMS holds them last first.
constexpr UINT kErrorCodeParam = 2;
constexpr UINT kErrorDescParam = 3;

bool IsVariantByReference(const VARIANTARG& arg) {
    return arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal != nullptr;
}

class ScriptFriendlyTypeInfo final : public ITypeInfo {
  public:
    explicit ScriptFriendlyTypeInfo(ITypeInfo* inner) : inner_(inner) { inner_->AddRef(); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
            *out = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        // Richer interfaces (ITypeInfo2) come from the platform's own object.
        return inner_->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --refs_;
        if (left == 0) {
            inner_->Release();
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    // ITypeInfo: forwarded
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override {
        return inner_->GetTypeAttr(attr);
    }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) override {
        return inner_->GetTypeComp(comp);
    }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) override {
        return inner_->GetFuncDesc(index, desc);
    }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** desc) override {
        return inner_->GetVarDesc(index, desc);
    }
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
        return inner_->GetNames(id, names, max, count);
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
        return inner_->GetRefTypeOfImplType(index, ref);
    }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override {
        return inner_->GetImplTypeFlags(index, flags);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
        return inner_->GetIDsOfNames(names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* context,
                                               BSTR* helpFile) override {
        return inner_->GetDocumentation(id, name, doc, context, helpFile);
    }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID id, INVOKEKIND kind, BSTR* dll, BSTR* name,
                                          WORD* ordinal) override {
        return inner_->GetDllEntry(id, kind, dll, name, ordinal);
    }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
        return inner_->GetRefTypeInfo(ref, info);
    }
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID id, INVOKEKIND kind, PVOID* at) override {
        return inner_->AddressOfMember(id, kind, at);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, PVOID* out) override {
        return inner_->CreateInstance(outer, riid, out);
    }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID id, BSTR* mops) override {
        return inner_->GetMops(id, mops);
    }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
        return inner_->GetContainingTypeLib(lib, index);
    }
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) override {
        inner_->ReleaseTypeAttr(attr);
    }
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) override {
        inner_->ReleaseFuncDesc(desc);
    }
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) override { inner_->ReleaseVarDesc(desc); }

    HRESULT STDMETHODCALLTYPE Invoke(PVOID instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argErr) override {
        if (id != kRegisterOTP || !(flags & DISPATCH_METHOD) || !params || !params->rgvarg ||
            params->cNamedArgs != 0 || params->cArgs <= kErrorDescParam)
            return inner_->Invoke(instance, id, flags, params, result, exception, argErr);
        const UINT last = params->cArgs - 1;
        VARIANTARG* code = &params->rgvarg[last - kErrorCodeParam];
        VARIANTARG* desc = &params->rgvarg[last - kErrorDescParam];
        if (!IsVariantByReference(*code) && !IsVariantByReference(*desc))
            return inner_->Invoke(instance, id, flags, params, result, exception, argErr);
        return InvokeWithOwnStrings(instance, flags, params, code, desc, result, exception, argErr);
    }

  private:
    ~ScriptFriendlyTypeInfo() = default;

    HRESULT InvokeWithOwnStrings(PVOID instance, WORD flags, DISPPARAMS* params, VARIANTARG* code,
                                 VARIANTARG* desc, VARIANT* result, EXCEPINFO* exception,
                                 UINT* argErr) {
        // A copy of the arguments in which the by-reference variants are by-reference strings.
        VARIANTARG* args = new (std::nothrow) VARIANTARG[params->cArgs];
        if (!args)
            return E_OUTOFMEMORY;
        for (UINT i = 0; i < params->cArgs; ++i)
            args[i] = params->rgvarg[i];
        BSTR strings[2] = {nullptr, nullptr};
        VARIANTARG* callers[2] = {code, desc};
        for (int i = 0; i < 2; ++i) {
            if (!IsVariantByReference(*callers[i]))
                continue;
            VARIANTARG& arg = args[callers[i] - params->rgvarg];
            arg.vt = VT_BYREF | VT_BSTR;
            arg.pbstrVal = &strings[i];
        }
        DISPPARAMS own = *params;
        own.rgvarg = args;
        const HRESULT hr =
            inner_->Invoke(instance, kRegisterOTP, flags, &own, result, exception, argErr);
        for (int i = 0; i < 2; ++i) {
            if (!IsVariantByReference(*callers[i]))
                continue;
            if (FAILED(hr)) {
                SysFreeString(strings[i]);
                continue;
            }
            VARIANT* target = callers[i]->pvarVal;
            VariantClear(target);
            target->vt = VT_BSTR;
            // A null string reads as the empty one; hand out a real empty string all the same.
            target->bstrVal = strings[i] ? strings[i] : SysAllocString(L"");
        }
        delete[] args;
        return hr;
    }

    ITypeInfo* inner_;
    // Shared by every apartment of the process through the cache.
    std::atomic<long> refs_{1};
};

std::mutex g_cacheLock;
ITypeInfo* g_cached[2] = {nullptr, nullptr}; // IOTPLib, IOTPLib2

HRESULT LoadRegisteredTypeInfo(REFIID iid, ITypeInfo** out) {
    ITypeLib* library = nullptr;
    HRESULT hr = LoadRegTypeLib(agent::kLibidKestroAgentLib, 1, 0, kLibraryLocale, &library);
    if (FAILED(hr))
        return hr;
    ITypeInfo* info = nullptr;
    hr = library->GetTypeInfoOfGuid(iid, &info);
    library->Release();
    if (FAILED(hr))
        return hr;
    *out = new (std::nothrow) ScriptFriendlyTypeInfo(info);
    info->Release();
    return *out ? S_OK : E_OUTOFMEMORY;
}

} // namespace

HRESULT LoadTypeInfo(REFIID iid, ITypeInfo** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    int slot;
    if (IsEqualIID(iid, agent::kIidIOTPLib))
        slot = 0;
    else if (IsEqualIID(iid, agent::kIidIOTPLib2))
        slot = 1;
    else
        return TYPE_E_ELEMENTNOTFOUND;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (!g_cached[slot]) {
        HRESULT hr = LoadRegisteredTypeInfo(iid, &g_cached[slot]);
        if (FAILED(hr))
            return hr;
    }
    g_cached[slot]->AddRef();
    *out = g_cached[slot];
    return S_OK;
}

void ReleaseTypeInfoCache() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (auto& cached : g_cached) {
        if (cached) {
            cached->Release();
            cached = nullptr;
        }
    }
}

} // namespace kestro::hosting

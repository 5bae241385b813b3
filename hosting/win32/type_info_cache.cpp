// The type-information cache of IOTPLib and IOTPLib2 on Windows: filled once per interface, under
// a process-wide lock, from
// the registered type library (LoadRegTypeLib of KESTROAGENTLib 1.0); released at unload. Until
// the library is registered, calls by name fail with LoadRegTypeLib's error and nothing is
// cached, so a later registration takes effect in a running process.
//
// What the cache hands out is the registered type information itself, seen through a thin
// ITypeInfo of our own that forwards every member unchanged except Invoke. Invoke first binds the
// call by the argument contract that the Linux type description follows too (invoke_contract.h):
// a malformed DISPPARAMS (which the platform's Invoke reads through without a check), named
// arguments that name no parameter, an argument that does not convert, or [out] strings in a
// form the method cannot fill are refused with the argument named in puArgErr, before anything
// runs. The platform's Invoke then gets the converted strings, and for RegisterOTP's [out]
// strings by-reference BSTRs: those of the caller, or of our own for a script's by-reference
// variants (which it would refuse as a type mismatch), stored there as VT_BSTR on return.
#include "kestro/hosting/type_info_cache.h"

#include <atomic>
#include <mutex>
#include <new>

#include "kestro/agent/identifiers.h"
#include "kestro/hosting/invoke_contract.h"

namespace kestro::hosting {
namespace {

// The type library's own locale, under which RegisterTypeLib records it.
constexpr LCID kLibraryLocale = 0x0409;

class ScriptFriendlyTypeInfo final : public ITypeInfo {
  public:
    // `methods` is the description of the interface `inner` describes.
    ScriptFriendlyTypeInfo(ITypeInfo* inner, std::span<const MethodDescription> methods)
        : inner_(inner), methods_(methods) {
        inner_->AddRef();
    }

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
        // The platform's Invoke reads rgvarg and the named DISPIDs without looking: a malformed
        // DISPPARAMS never reaches it.
        HRESULT hr = CheckDispParams(params);
        if (FAILED(hr))
            return hr;
        if (!instance)
            return E_INVALIDARG;
        // A member the description does not list is the type information's to answer.
        if (!FindMethod(methods_, id))
            return inner_->Invoke(instance, id, flags, params, result, exception, argErr);
        BoundCall call;
        hr = call.Bind(id, flags, params, argErr, methods_);
        if (FAILED(hr))
            return hr;
        return InvokeBound(instance, flags, call, result, exception, argErr);
    }

  private:
    ~ScriptFriendlyTypeInfo() = default;

    // The bound call as plain positional arguments: each [in] string already converted, each
    // [out] string a VT_BYREF|VT_BSTR, so that the platform's Invoke has nothing left to
    // convert or refuse and only calls through the function table.
    HRESULT InvokeBound(PVOID instance, WORD flags, BoundCall& call, VARIANT* result,
                        EXCEPINFO* exception, UINT* argErr) {
        const MethodDescription& method = call.method();
        const UINT count = method.ArgumentCount();
        VARIANTARG args[4];
        for (UINT i = 0; i < count; ++i) {
            VARIANTARG& arg = args[count - 1 - i];
            VariantInit(&arg);
            if (method.params[i].kind == ParamKind::InString) {
                arg.vt = VT_BSTR;
                arg.bstrVal = call.In(i);
            } else {
                arg.vt = VT_BYREF | VT_BSTR;
                arg.pbstrVal = call.Out(i);
            }
        }
        DISPPARAMS plain = {count ? args : nullptr, nullptr, count, 0};
        VARIANT own;
        VariantInit(&own);
        const HRESULT hr = inner_->Invoke(instance, method.id, flags, &plain,
                                          result ? result : &own, exception, argErr);
        call.Deliver(SUCCEEDED(hr));
        VariantClear(&own);
        // An int comes back as VT_I4 on every platform.
        if (SUCCEEDED(hr) && result && result->vt == VT_INT)
            result->vt = VT_I4;
        return hr;
    }

    ITypeInfo* inner_;
    std::span<const MethodDescription> methods_;
    // Shared by every apartment of the process through the cache.
    std::atomic<long> refs_{1};
};

std::mutex g_cacheLock;
ITypeInfo* g_cached[2] = {nullptr, nullptr}; // IOTPLib, IOTPLib2

HRESULT LoadRegisteredTypeInfo(REFIID iid, std::span<const MethodDescription> methods,
                               ITypeInfo** out) {
    ITypeLib* library = nullptr;
    HRESULT hr = LoadRegTypeLib(agent::kLibidKestroAgentLib, 1, 0, kLibraryLocale, &library);
    if (FAILED(hr))
        return hr;
    ITypeInfo* info = nullptr;
    hr = library->GetTypeInfoOfGuid(iid, &info);
    library->Release();
    if (FAILED(hr))
        return hr;
    *out = new (std::nothrow) ScriptFriendlyTypeInfo(info, methods);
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
        HRESULT hr = LoadRegisteredTypeInfo(
            iid, slot == 0 ? IOTPLibMethods() : IOTPLib2Methods(), &g_cached[slot]);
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

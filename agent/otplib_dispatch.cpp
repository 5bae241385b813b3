// OTPLib's IDispatch members. Calls by name are driven by type information that the hosting layer
// provides (type_info_source.h): it resolves the names, checks and converts the arguments and
// calls the method through the function table, so nothing here is written for the methods.
//
// Names and calls go through IOTPLib2's type information, which holds IOTPLib's eight methods
// with their DISPIDs unchanged and ReplacePIN as 9. GetTypeInfo still describes IOTPLib, the
// default interface, so what a host reads about the object is what it always read.
#include <atomic>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/otplib.h"
#include "kestro/agent/type_info_source.h"

namespace kestro::agent {

namespace {

std::atomic<TypeInfoSource> g_source{nullptr};

HRESULT LoadTypeInfo(REFIID iid, ITypeInfo** out) {
    *out = nullptr;
    TypeInfoSource source = g_source.load(std::memory_order_acquire);
    return source ? source(iid, out) : TYPE_E_LIBNOTREGISTERED;
}

// Holds the type information for the length of one call.
class TypeInfoRef {
  public:
    explicit TypeInfoRef(REFIID iid) { hr_ = LoadTypeInfo(iid, &info_); }
    ~TypeInfoRef() {
        if (info_)
            info_->Release();
    }
    TypeInfoRef(const TypeInfoRef&) = delete;
    TypeInfoRef& operator=(const TypeInfoRef&) = delete;
    HRESULT status() const { return hr_; }
    ITypeInfo* operator->() const { return info_; }

  private:
    ITypeInfo* info_ = nullptr;
    HRESULT hr_;
};

} // namespace

void SetTypeInfoSource(TypeInfoSource source) {
    g_source.store(source, std::memory_order_release);
}

HRESULT OTPLib::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT OTPLib::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_POINTER;
    return LoadTypeInfo(kIidIOTPLib, ppTInfo);
}

HRESULT OTPLib::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                              DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    TypeInfoRef info(kIidIOTPLib2);
    if (FAILED(info.status()))
        return info.status();
    return info->GetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT OTPLib::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    TypeInfoRef info(kIidIOTPLib2);
    if (FAILED(info.status()))
        return info.status();
    return info->Invoke(static_cast<IOTPLib2*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                        pExcepInfo, puArgErr);
}

} // namespace kestro::agent

// OTPLib's IDispatch members. Calls by name are driven by the type information of IOTPLib from
// the registered type library: it resolves the names, checks and converts the arguments and calls
// the method through the function table, so nothing here is written for the eight methods.
#include "kestro/agent/otplib.h"
#include "kestro/hosting/type_info_cache.h"

namespace kestro::agent {

namespace {

// Holds the type information for the length of one call.
class TypeInfoRef {
  public:
    TypeInfoRef() { hr_ = hosting::LoadIOTPLibTypeInfo(&info_); }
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

HRESULT OTPLib::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT OTPLib::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_POINTER;
    return hosting::LoadIOTPLibTypeInfo(ppTInfo);
}

HRESULT OTPLib::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                              DISPID* rgDispId) {
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    TypeInfoRef info;
    if (FAILED(info.status()))
        return info.status();
    return info->GetIDsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT OTPLib::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (!IsEqualIID(riid, IID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    TypeInfoRef info;
    if (FAILED(info.status()))
        return info.status();
    return info->Invoke(static_cast<IOTPLib*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                        pExcepInfo, puArgErr);
}

} // namespace kestro::agent

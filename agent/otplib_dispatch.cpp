// OTPLib's IDispatch members. Calls by name go through the type description of IOTPLib, which
// the hosting layer provides; until it does, only the function table reaches the methods.
#include "kestro/agent/otplib.h"

namespace kestro::agent {

HRESULT OTPLib::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo)
        return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT OTPLib::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_POINTER;
    *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT OTPLib::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT OTPLib::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

} // namespace kestro::agent

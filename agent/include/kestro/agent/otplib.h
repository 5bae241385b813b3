// OTPLib, the token agent's automation object. It holds nothing but its reference count and, when
// aggregated, its controlling outer object: every outcome depends only on the arguments and the
// token store, so all objects of a process are interchangeable.
//
// Every method returns S_OK (E_OUTOFMEMORY only when a result string cannot be allocated, and
// E_FAIL should a body fail unexpectedly) and carries its outcome in the out-parameters, which
// are set at entry; a null out pointer is skipped. pnReturn values of SetPIN, ChangePIN and
// MatchPIN and ReplacePIN are listed in pin_vault.h: 0 is a sealed and stored record, negative
// values leave the store unchanged, and MatchPIN always gives -1 because it cannot check a PIN
// without bstrKey.
#pragma once

#include <atomic>

#include "kestro/agent/iotplib.h"

namespace kestro::agent {

class OTPLib final : public IOTPLib2 {
  public:
    // Construction takes one unit of the module lock count and destruction gives it back.
    // outer is the controlling object when aggregated, else null.
    explicit OTPLib(IUnknown* outer);

    // IUnknown: delegate to the outer object when aggregated. Standing alone, IUnknown,
    // IDispatch, IOTPLib and IOTPLib2 all answer with this same pointer.
    HRESULT KESTRO_CALL QueryInterface(REFIID riid, void** out) override;
    ULONG KESTRO_CALL AddRef() override;
    ULONG KESTRO_CALL Release() override;

    // IDispatch (otplib_dispatch.cpp).
    HRESULT KESTRO_CALL GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT KESTRO_CALL GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT KESTRO_CALL GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                      DISPID* rgDispId) override;
    HRESULT KESTRO_CALL Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                               DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                               UINT* puArgErr) override;

    // IOTPLib.
    HRESULT KESTRO_CALL RegisterOTP(BSTR bstrID, BSTR bstrAuthCode, BSTR* pbstrErrorCode,
                                    BSTR* pbstrErrorDesc, int* pnReturn) override;
    HRESULT KESTRO_CALL SetPIN(BSTR bstrKey, BSTR bstrPIN, int* pnReturn) override;
    HRESULT KESTRO_CALL ChangePIN(BSTR bstrKey, BSTR bstrNewPIN, int* pnReturn) override;
    HRESULT KESTRO_CALL FetchPasscode(BSTR bstrKey, BSTR bstrPIN, BSTR* pbstrPasscode) override;
    HRESULT KESTRO_CALL GetEnvInfo(BSTR* pbstrInfo) override;
    HRESULT KESTRO_CALL MatchPIN(BSTR bstrPIN, int* pnReturn) override;
    HRESULT KESTRO_CALL GetNtpTime(BSTR* pbstrNtpTime) override;
    HRESULT KESTRO_CALL GetNtpTimeSecond(int* pnSecond) override;

    // IOTPLib2.
    HRESULT KESTRO_CALL ReplacePIN(BSTR bstrKey, BSTR bstrOldPIN, BSTR bstrNewPIN,
                                   int* pnReturn) override;

    // The object's own, non-delegating IUnknown: what an aggregating outer object holds.
    HRESULT InnerQueryInterface(REFIID riid, void** out);
    ULONG InnerAddRef();
    ULONG InnerRelease();

  private:
    ~OTPLib();

    // The inner IUnknown handed to an outer object; it never delegates.
    struct InnerUnknown final : IUnknown {
        explicit InnerUnknown(OTPLib* owner) : owner_(owner) {}
        HRESULT KESTRO_CALL QueryInterface(REFIID riid, void** out) override {
            return owner_->InnerQueryInterface(riid, out);
        }
        ULONG KESTRO_CALL AddRef() override { return owner_->InnerAddRef(); }
        ULONG KESTRO_CALL Release() override { return owner_->InnerRelease(); }
        OTPLib* owner_;
    };

    InnerUnknown inner_;
    IUnknown* outer_;
    // Atomic although apartment-model calls arrive on one thread: hosts without apartments may
    // share an object between threads.
    std::atomic<ULONG> refs_{0};
};

// The creation rule: constructs an object with count 0 and one module lock unit, asks it for
// riid (which brings the count to 1) and destroys it at once when that fails. With an outer
// object only IID_IUnknown can be asked for (the inner IUnknown is handed out); anything else is
// CLASS_E_NOAGGREGATION. *out is null after every failure; a null out is E_POINTER.
HRESULT CreateOTPLib(IUnknown* outer, REFIID riid, void** out);

} // namespace kestro::agent

// IOTPLib, the token's automation interface: a dual interface whose function table holds
// IUnknown's three members, IDispatch's four, then the eight methods below in this order. Each
// method's DISPID is its position (1 to 8). Early-bound hosts depend on the order, so it never
// changes. IOTPLib2 extends it by one method at the end of the same table; IOTPLib stays the
// class's default interface, so hosts written for it see exactly what they always saw.
#pragma once

#include "kestro/platform/automation.h"

// The calling convention of automation members (stdcall on 32-bit Windows, the default elsewhere).
#if defined(_WIN32)
#define KESTRO_CALL __stdcall
#else
#define KESTRO_CALL
#endif

struct IOTPLib : IDispatch {
    virtual HRESULT KESTRO_CALL RegisterOTP(BSTR bstrID, BSTR bstrAuthCode, BSTR* pbstrErrorCode,
                                            BSTR* pbstrErrorDesc, int* pnReturn) = 0;        // 1
    virtual HRESULT KESTRO_CALL SetPIN(BSTR bstrKey, BSTR bstrPIN, int* pnReturn) = 0;       // 2
    virtual HRESULT KESTRO_CALL ChangePIN(BSTR bstrKey, BSTR bstrNewPIN, int* pnReturn) = 0; // 3
    virtual HRESULT KESTRO_CALL FetchPasscode(BSTR bstrKey, BSTR bstrPIN,
                                              BSTR* pbstrPasscode) = 0;    // 4
    virtual HRESULT KESTRO_CALL GetEnvInfo(BSTR* pbstrInfo) = 0;           // 5
    virtual HRESULT KESTRO_CALL MatchPIN(BSTR bstrPIN, int* pnReturn) = 0; // 6
    virtual HRESULT KESTRO_CALL GetNtpTime(BSTR* pbstrNtpTime) = 0;        // 7
    virtual HRESULT KESTRO_CALL GetNtpTimeSecond(int* pnSecond) = 0;       // 8

  protected:
    ~IOTPLib() = default;
};

// IOTPLib2: IOTPLib and, at position and DISPID 9, ReplacePIN, which reseals the token under a
// new PIN given the PIN in force (ChangePIN has no argument for it).
struct IOTPLib2 : IOTPLib {
    virtual HRESULT KESTRO_CALL ReplacePIN(BSTR bstrKey, BSTR bstrOldPIN, BSTR bstrNewPIN,
                                           int* pnReturn) = 0; // 9

  protected:
    ~IOTPLib2() = default;
};

/*
 * Implements the OTPLib automation object: its creation and reference counting, and the methods
 * that turn BSTR arguments into ANSI text, run a body and hand its result back. Bodies run inside
 * Guarded, and a method's result pointers may be null. The HRESULT reports failures of the call
 * itself; a refused PIN or registration normally comes back with S_OK and shows in the result
 * value. Bodies that use the token store run under a lock, taken after the arguments are
 * converted.
 */
#include "kestro/agent/otplib.h"

#include <new>

#include "kestro/agent/env_info_text.h"
#include "kestro/agent/identifiers.h"
#include "kestro/agent/method_frame.h"
#include "kestro/agent/module_lock.h"
#include "kestro/agent/network_time.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/pin_vault.h"
#include "kestro/agent/registration.h"
#include "kestro/agent/registration_protocol.h"
#include "kestro/platform/codepage.h"

namespace kestro::agent {

namespace {

// Runs a method body so that nothing thrown inside it crosses the automation boundary.
template <typename Body> HRESULT Guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Hands a text result out; the only failure left is running out of memory.
template <typename Text> HRESULT SetResult(BSTR* out, const Text& text) {
    // A caller that passes null wants no text, and a string made anyway would leak.
    if (!out)
        return S_OK;
    *out = AllocResultString(text);
    // Empty text still gives a real BSTR of length 0; null means no memory, or text too long for
    // AllocResultString.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// SetPIN and ChangePIN differ only in the PIN vault body they run on the key and the PIN.
HRESULT RunPinMethod(BSTR bstrKey, BSTR bstrPIN, int* pnReturn,
                     int (*body)(std::string_view key, std::string_view pin)) {
    if (pnReturn)
        *pnReturn = 0;
    return Guarded([&]() -> HRESULT {
        // Locals are destroyed in reverse order: the lock is released first, then the ANSI copies
        // of the PIN and key are wiped.
        AnsiArgument key(bstrKey);
        AnsiArgument pin(bstrPIN);
        auto lock = LockMethodBody();
        int result = body(key.view(), pin.view());
        if (pnReturn)
            *pnReturn = result;
        return S_OK;
    });
}

} // namespace

// ---- lifetime ----

OTPLib::OTPLib(IUnknown* outer) : inner_(this), outer_(outer) {
    ModuleLockAdd();
}

OTPLib::~OTPLib() {
    ModuleLockRemove();
}

HRESULT CreateOTPLib(IUnknown* outer, REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // An aggregated object is reachable only through the inner IUnknown its outer object keeps.
    if (outer && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    // The nothrow form is needed because this function runs outside Guarded.
    OTPLib* object = new (std::nothrow) OTPLib(outer);
    if (!object)
        return E_OUTOFMEMORY;
    // With count 0 a failed request leaves nothing to release, so destroy the object directly.
    object->InnerAddRef();
    HRESULT hr = object->InnerQueryInterface(riid, out);
    // Without an outer object, success takes the count through 1, 2, 1 and leaves the caller's
    // reference; a refused riid takes it from 1 to 0, which deletes the object with *out still
    // null.
    object->InnerRelease();
    return hr;
}

HRESULT OTPLib::InnerQueryInterface(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    IUnknown* answer = nullptr;
    // When aggregated, IID_IUnknown must yield inner_: the IOTPLib pointer would send AddRef and
    // Release back to the outer object, which could then never release this one.
    if (IsEqualIID(riid, IID_IUnknown))
        answer = outer_ ? static_cast<IUnknown*>(&inner_) : static_cast<IOTPLib*>(this);
    else if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, kIidIOTPLib) ||
             IsEqualIID(riid, kIidIOTPLib2))
        answer = static_cast<IOTPLib*>(this);
    else
        return E_NOINTERFACE;
    // Through the answer itself: IOTPLib's AddRef counts on the outer object when aggregated.
    answer->AddRef();
    *out = answer;
    return S_OK;
}

ULONG OTPLib::InnerAddRef() {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG OTPLib::InnerRelease() {
    // Acquire and release order makes other threads' last writes to the object visible before the
    // delete. The count is kept in a local because no member may be read afterwards.
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0)
        delete this;
    return left;
}

HRESULT OTPLib::QueryInterface(REFIID riid, void** out) {
    return outer_ ? outer_->QueryInterface(riid, out) : InnerQueryInterface(riid, out);
}

ULONG OTPLib::AddRef() {
    return outer_ ? outer_->AddRef() : InnerAddRef();
}

ULONG OTPLib::Release() {
    return outer_ ? outer_->Release() : InnerRelease();
}

// ---- methods ----

HRESULT OTPLib::RegisterOTP(BSTR bstrID, BSTR bstrAuthCode, BSTR* pbstrErrorCode,
                            BSTR* pbstrErrorDesc, int* pnReturn) {
    if (pnReturn)
        *pnReturn = 0;
    if (pbstrErrorCode)
        *pbstrErrorCode = nullptr;
    if (pbstrErrorDesc)
        *pbstrErrorDesc = nullptr;
    return Guarded([&]() -> HRESULT {
        AnsiArgument id(bstrID);
        AnsiArgument authCode(bstrAuthCode);
        RegistrationOutcome outcome;
        {
            // Registration waits on the network, so it has its own lock; holding LockMethodBody
            // here would block FetchPasscode and the PIN methods for as long as the server takes.
            auto lock = LockRegistration();
            outcome = RunRegistration(id.c_str(), authCode.c_str());
        }
        if (outcome.result == 0)
            return S_OK;
        if (pnReturn)
            *pnReturn = outcome.result;
        HRESULT hr = SetResult(pbstrErrorCode, outcome.errorCode);
        // The server's own text is in the process's code page; the agent's own descriptions are
        // ASCII or Korean (code page 949) and must read the same whatever that code page is.
        HRESULT hrDesc = outcome.result == kServerRefused
                             ? SetResult(pbstrErrorDesc, outcome.errorDesc)
                             : SetResult(pbstrErrorDesc, platform::Cp949ToWide(outcome.errorDesc));
        return FAILED(hr) ? hr : hrDesc;
    });
}

// SealSeed needs the seed that registration stored in SharedKey and deletes it once sealed, so a
// second call finds no seed until the next registration.
HRESULT OTPLib::SetPIN(BSTR bstrKey, BSTR bstrPIN, int* pnReturn) {
    return RunPinMethod(bstrKey, bstrPIN, pnReturn, &SealSeed);
}

// ResealRecord opens the record with the PIN given and seals it again under that same PIN, so a
// PIN not already in force is refused. Moving the record to a different PIN is ReplacePIN's work.
HRESULT OTPLib::ChangePIN(BSTR bstrKey, BSTR bstrNewPIN, int* pnReturn) {
    return RunPinMethod(bstrKey, bstrNewPIN, pnReturn, &ResealRecord);
}

HRESULT OTPLib::FetchPasscode(BSTR bstrKey, BSTR bstrPIN, BSTR* pbstrPasscode) {
    if (pbstrPasscode)
        *pbstrPasscode = nullptr;
    return Guarded([&]() -> HRESULT {
        AnsiArgument key(bstrKey);
        AnsiArgument pin(bstrPIN);
        char passcode[kPasscodeBufferSize];
        {
            auto lock = LockMethodBody();
            // The buffer is filled with the failure passcode before anything else, so a wrong PIN
            // or an absent record still returns text and S_OK.
            ComputePasscode(key.view(), pin.view(), passcode);
        }
        return SetResult(pbstrPasscode, std::string_view(passcode));
    });
}

HRESULT OTPLib::GetEnvInfo(BSTR* pbstrInfo) {
    if (pbstrInfo)
        *pbstrInfo = nullptr;
    return Guarded([&]() -> HRESULT {
        std::u16string info;
        {
            auto lock = LockMethodBody();
            info = DescribeToken();
        }
        return SetResult(pbstrInfo, info);
    });
}

HRESULT OTPLib::MatchPIN(BSTR bstrPIN, int* pnReturn) {
    return Guarded([&]() -> HRESULT {
        AnsiArgument pin(bstrPIN);
        // MatchPin returns one fixed value and reads no store, so no lock is taken.
        int result = MatchPin(pin.view());
        if (pnReturn)
            *pnReturn = result;
        return S_OK;
    });
}

HRESULT OTPLib::ReplacePIN(BSTR bstrKey, BSTR bstrOldPIN, BSTR bstrNewPIN, int* pnReturn) {
    if (pnReturn)
        *pnReturn = 0;
    return Guarded([&]() -> HRESULT {
        AnsiArgument key(bstrKey);
        AnsiArgument oldPin(bstrOldPIN);
        AnsiArgument newPin(bstrNewPIN);
        // Held across reading, checking and rewriting the record, so two calls in this process
        // cannot both start from the same old record.
        auto lock = LockMethodBody();
        int result = ReplacePin(key.view(), oldPin.view(), newPin.view());
        if (pnReturn)
            *pnReturn = result;
        return S_OK;
    });
}

HRESULT OTPLib::GetNtpTime(BSTR* pbstrNtpTime) {
    if (pbstrNtpTime)
        *pbstrNtpTime = nullptr;
    return Guarded([&]() -> HRESULT { return SetResult(pbstrNtpTime, NetworkTimeText()); });
}

HRESULT OTPLib::GetNtpTimeSecond(int* pnSecond) {
    // A failed query also gives -1, but with S_OK; after an exception the -1 stands beside a
    // failure HRESULT.
    if (pnSecond)
        *pnSecond = -1;
    return Guarded([&]() -> HRESULT {
        int second = NetworkTimeSecond();
        if (pnSecond)
            *pnSecond = second;
        return S_OK;
    });
}

} // namespace kestro::agent

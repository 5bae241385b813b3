/*
 * Connects the platform's class activation, unload and registration calls to the class factory,
 * the module lock count and the registration code.
 */
#include "kestro/hosting/exports.h"

#include "kestro/agent/identifiers.h"
#include "kestro/agent/module_lock.h"
#include "kestro/hosting/class_factory.h"
#include "kestro/hosting/server_registration.h"

extern "C" {

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, kestro::agent::kClsidOTPLib))
        return CLASS_E_CLASSNOTAVAILABLE;
    // The first outside reference adds a module lock unit, so DllCanUnloadNow answers S_FALSE
    // until the caller releases it.
    return kestro::hosting::GetClassFactory(riid, ppv);
}

HRESULT DllCanUnloadNow() {
    // No framework-level objects exist here, so the module lock count alone decides.
    return kestro::agent::ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT DllRegisterServer() {
    return kestro::hosting::RegisterServer();
}

HRESULT DllUnregisterServer() {
    // Nothing about how the removal went reaches the caller.
    kestro::hosting::UnregisterServer();
    return S_OK;
}

} // extern "C"

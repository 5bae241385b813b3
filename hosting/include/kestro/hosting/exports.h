// The four functions libKestroAgent exports by name for the platform's class activation and for
// self-registration. Nothing else leaves the library.
#pragma once

#include "kestro/platform/automation.h"

#if defined(_WIN32)
#define KESTRO_AGENT_EXPORT
#else
#define KESTRO_AGENT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// S_OK with the class factory's riid interface; E_POINTER for a null out pointer;
// CLASS_E_CLASSNOTAVAILABLE for any class but OTPLib (out null).
KESTRO_AGENT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// S_OK when no object is alive, nobody outside holds the factory and no LockServer lock is
// outstanding; otherwise S_FALSE.
KESTRO_AGENT_EXPORT HRESULT DllCanUnloadNow();
// Writes the class entries and registers the type library: S_OK or the first error met.
KESTRO_AGENT_EXPORT HRESULT DllRegisterServer();
// Removes them again; always S_OK.
KESTRO_AGENT_EXPORT HRESULT DllUnregisterServer();
}

// The exports' types, for those that find them by name.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

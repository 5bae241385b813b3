// Class activation for in-process servers: the counterpart of CLSIDFromProgID, CoGetClassObject
// and CoCreateInstance with CLSCTX_INPROC_SERVER. Classes are found in the class registry
// (ClassesRoot): a ProgID's CLSID (through its CurVer), then the class key's InprocServer32
// library, which is loaded once and asked for the class factory with DllGetClassObject.
#pragma once

#include <string>
#include <string_view>

#include "kestro/platform/automation.h"

namespace kestro::platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry holds class ids.
std::string GuidToText(const GUID& guid);
// Parses that form (either case); false for anything else.
bool GuidFromText(std::string_view text, GUID& out);

// The class id a ProgID names. The ProgID's CurVer is followed (to the current versioned ProgID)
// before its CLSID is read. REGDB_E_CLASSNOTREG when the ProgID or its class id is not there
// (the registry holds no valid class id text for it).
HRESULT ClassIdFromProgId(const char* progId, CLSID& out);

// The class factory's riid interface for clsid. REGDB_E_CLASSNOTREG: no InprocServer32 library
// is registered for the class (or its path is not absolute); CO_E_DLLNOTFOUND: the library file
// is not there; CO_E_ERRORINDLL: the file does not load or exports no DllGetClassObject; else
// what DllGetClassObject returns. *out is null after every failure.
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** out);

// The factory's CreateInstance over GetClassObject (the factory is released again).
HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out);

// ClassIdFromProgId, then CreateInstance without an outer object.
HRESULT CreateInstanceFromProgId(const char* progId, REFIID riid, void** out);

// Unloads each library loaded here whose DllCanUnloadNow says S_OK (CoFreeUnusedLibraries).
void FreeUnusedLibraries();

// What went wrong in the last failed call of this thread, for messages: the registry entry that
// was missing or the loader's own words. Empty after a success.
std::string LastActivationError();

} // namespace kestro::platform

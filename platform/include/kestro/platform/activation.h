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
// (the registry holds no valid class id text for it), REGDB_E_READREGDB when the class registry
// cannot be read.
HRESULT ClassIdFromProgId(const char* progId, CLSID& out);

// The class factory's riid interface for clsid. REGDB_E_CLASSNOTREG: no InprocServer32 library
// is registered for the class (or its path is not absolute); REGDB_E_READREGDB: the class
// registry itself cannot be read (LastStoreFault says why); CO_E_DLLNOTFOUND: the library file
// is not there; E_ACCESSDENIED: the file, or a folder above it, could be changed by another
// user (TrustedLibraryPath); CO_E_ERRORINDLL: the file does not load or exports no
// DllGetClassObject; else what DllGetClassObject returns. *out is null after every failure.
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** out);

// The factory's CreateInstance over GetClassObject (the factory is released again).
HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out);

// ClassIdFromProgId, then CreateInstance without an outer object.
HRESULT CreateInstanceFromProgId(const char* progId, REFIID riid, void** out);

// The canonical path of a library that is safe to load, or empty with why set: the file and
// every folder above it must belong to the user or to root and be writable by nobody else (a
// root-owned sticky folder such as /tmp excepted, as nobody can replace what is in it), and so
// must a crypto library lying beside it. Not available on Windows, where the system decides.
std::string TrustedLibraryPath(const std::string& path, std::string& why);

// Unloads each library loaded here whose DllCanUnloadNow says S_OK (CoFreeUnusedLibraries).
void FreeUnusedLibraries();

// What went wrong in the last failed call of this thread, for messages: the registry entry that
// was missing or the loader's own words. Empty after a success.
std::string LastActivationError();

} // namespace kestro::platform

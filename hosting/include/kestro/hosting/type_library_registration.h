// Registration of the type library KESTROAGENTLib 1.0, with the entries RegisterTypeLib makes
// under the class registry:
//   TypeLib\{LIBID}\1.0               = "KestroAgent 1.0 Type Library"
//   TypeLib\{LIBID}\1.0\0\linux64     = the library file's full path (win64 on Windows)
//   TypeLib\{LIBID}\1.0\FLAGS         = "0"
//   TypeLib\{LIBID}\1.0\HELPDIR       = the help directory
//   Interface\{IID}                   = "IOTPLib", with ProxyStubClsid and ProxyStubClsid32 the
//                                       automation marshaller and TypeLib = {LIBID}, Version 1.0
//   Interface\{IID2}                  = "IOTPLib2", the same way
#pragma once

#include <string>

#include "kestro/hosting/registry_tree.h"
#include "kestro/platform/automation.h"

namespace kestro::hosting {

inline constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
inline constexpr const char kTypeLibPlatform[] = "linux64";

// The key of the library's version, and the value that says where the library file is.
std::string TypeLibVersionKey();
std::string TypeLibPathKey();

// S_OK, or TYPE_E_REGISTRYACCESS when a key cannot be created (what was written stays, as with
// RegisterTypeLib). An empty path is E_INVALIDARG.
HRESULT RegisterTypeLibrary(RegistryTree& classesRoot, const std::string& libraryPath,
                            const std::string& helpDirectory);

// Removes the version key with its subtree, the library key when nothing else is left in it,
// and each interface key that belongs to this library. Errors are ignored.
void UnregisterTypeLibrary(RegistryTree& classesRoot);

// The help directory RegisterTypeLib is given: path up to and including its last '\\', '/' or
// ':'; empty when there is none.
std::string HelpDirectoryOf(const std::string& path);

} // namespace kestro::hosting

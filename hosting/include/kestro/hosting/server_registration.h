// Self-registration of libKestroAgent: the registration script carried in the library, replayed
// with %MODULE% = the library's own (short) path, then the type library.
#pragma once

#include <string>
#include <string_view>

#include "kestro/platform/automation.h"

namespace kestro::hosting {

inline constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);

// The script text embedded at build time from KestroAgent.rgs.
std::string_view RegistrationScriptText();

// The full path of the library file this code is in; empty when it cannot be found.
std::string OwnLibraryPath();

// DllRegisterServer: a key that cannot be created takes back the class entries and gives
// DISP_E_EXCEPTION (the type library is then not registered); an unreadable script gives
// DISP_E_EXCEPTION too; a library path that cannot be found gives kFileNotFound. Otherwise the
// result of the type library registration.
HRESULT RegisterServer();
// DllUnregisterServer: removes the class entries and the type library's; errors are ignored.
void UnregisterServer();

} // namespace kestro::hosting

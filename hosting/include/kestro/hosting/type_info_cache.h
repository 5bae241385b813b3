// The type-information cache of IOTPLib: filled once, under a process-wide lock, by the first
// IDispatch call that needs it, from the registered type library (LoadRegTypeLib of KESTROAGENTLib
// 1.0); released when the library is unloaded. Until the type library is registered, calls by
// name fail with TYPE_E_LIBNOTREGISTERED and nothing is cached, so a later registration takes
// effect in a running process.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting {

// The type information with a reference added for the caller; *out is null after a failure.
HRESULT LoadIOTPLibTypeInfo(ITypeInfo** out);
void ReleaseTypeInfoCache();

} // namespace kestro::hosting

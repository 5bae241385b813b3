// The type-information cache of IOTPLib and IOTPLib2: filled once per interface, under a
// process-wide lock, by the first IDispatch call that needs it, from the registered type library
// (LoadRegTypeLib of KESTROAGENTLib 1.0); released when the library is unloaded. Until the type
// library is registered, calls by name fail with TYPE_E_LIBNOTREGISTERED and nothing is cached,
// so a later registration takes effect in a running process.
//
// LoadTypeInfo is what the class factory hands the agent as its type information source
// (agent/type_info_source.h).
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting {

// The type information of iid (IOTPLib or IOTPLib2) with a reference added for the caller; *out
// is null after a failure. Any other interface: TYPE_E_ELEMENTNOTFOUND.
HRESULT LoadTypeInfo(REFIID iid, ITypeInfo** out);
void ReleaseTypeInfoCache();

} // namespace kestro::hosting

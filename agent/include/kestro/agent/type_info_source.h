// Where OTPLib's IDispatch members get the type information that drives them. The agent does not
// know where type libraries are kept or how they are registered: the hosting layer hands it a
// source before the first object leaves its class factory. Until then every call by name fails
// with TYPE_E_LIBNOTREGISTERED, as it would before registration.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::agent {

// Gives the type information of interface iid (IOTPLib or IOTPLib2) with a reference added;
// *out is null after a failure.
using TypeInfoSource = HRESULT (*)(REFIID iid, ITypeInfo** out);

// Installs the source; may be called again with the same one. Safe from any thread.
void SetTypeInfoSource(TypeInfoSource source);

} // namespace kestro::agent

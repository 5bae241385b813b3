// The one table of calls by name, run on every platform against the type information that
// platform's OTPLib uses: the type description on Linux, the registered type library (through
// the agent's own ITypeInfo over it) on Windows. Each platform supplies the type information.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting::testing {

// The type information of IOTPLib as OTPLib's GetTypeInfo hands it out, with a reference the
// table holds for the whole run.
ITypeInfo* TypeInfoUnderTest();

} // namespace kestro::hosting::testing

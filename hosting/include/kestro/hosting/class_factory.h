// The class factory of OTPLib: one per process, made by the first request under a process-wide
// lock and kept by the library until it is unloaded. The library's own reference does not count
// toward the module lock; while anybody else holds the factory, it holds one unit.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting {

// The factory's riid interface for the caller (E_POINTER, E_OUTOFMEMORY, E_NOINTERFACE; *out is
// null after every failure).
HRESULT GetClassFactory(REFIID riid, void** out);

// Drops the library's own reference, destroying the factory; at unload.
void ReleaseClassFactory();

} // namespace kestro::hosting

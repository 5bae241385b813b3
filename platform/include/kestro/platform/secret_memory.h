// Memory of its own for secrets (the seed, the PIN key, an opened record): whole pages that the
// platform leaves out of core dumps where it can (MADV_DONTDUMP), wiped before they are given
// back. A library cannot make its host non-dumpable; it can keep its own secrets out of a dump.
#pragma once

#include <cstddef>

namespace kestro::platform {

// At least size bytes, zeroed, page-aligned and on pages holding nothing else; null when the
// memory cannot be had. Leaving the pages out of dumps is best effort: where the platform has no
// such facility (Windows) they are ordinary committed pages.
void* AllocateSecretPages(std::size_t size);

// Wipes and returns what AllocateSecretPages gave for the same size. Null is ignored.
void FreeSecretPages(void* pages, std::size_t size);

// Whether pages from AllocateSecretPages are left out of core dumps on this platform.
bool SecretPagesLeaveDumps();

} // namespace kestro::platform

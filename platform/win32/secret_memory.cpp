// Windows has no per-range exclusion from a process dump, so the pages are ordinary committed
// pages of their own; they are still wiped before they go back.
#include "kestro/platform/secret_memory.h"

#include <windows.h>

namespace kestro::platform {

void* AllocateSecretPages(std::size_t size) {
    return VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreeSecretPages(void* pages, std::size_t size) {
    if (!pages)
        return;
    SecureZeroMemory(pages, size == 0 ? 1 : size);
    VirtualFree(pages, 0, MEM_RELEASE);
}

bool SecretPagesLeaveDumps() {
    return false;
}

} // namespace kestro::platform

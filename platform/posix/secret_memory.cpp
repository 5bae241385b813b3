#include "kestro/platform/secret_memory.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace kestro::platform {

namespace {

std::size_t RoundToPages(std::size_t size) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (size + unit - 1) / unit * unit;
}

} // namespace

void* AllocateSecretPages(std::size_t size) {
    if (size == 0)
        size = 1;
    const std::size_t length = RoundToPages(size);
    void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
#if defined(MADV_DONTDUMP)
    // Refused only on kernels without it; the pages are still the process's own.
    madvise(pages, length, MADV_DONTDUMP);
#endif
#if defined(MADV_WIPEONFORK)
    // A forked child (a host that spawns helpers) gets zeros, not a copy of the secret.
    madvise(pages, length, MADV_WIPEONFORK);
#endif
    return pages;
}

void FreeSecretPages(void* pages, std::size_t size) {
    if (!pages)
        return;
    if (size == 0)
        size = 1;
    const std::size_t length = RoundToPages(size);
    explicit_bzero(pages, length);
    munmap(pages, length);
}

bool SecretPagesLeaveDumps() {
#if defined(MADV_DONTDUMP)
    return true;
#else
    return false;
#endif
}

} // namespace kestro::platform

#include "kestro/platform/secret_memory.h"

#include <atomic>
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

// One wiped page kept back from the last one given back, so that a method needing a page for
// its secrets on every call (every passcode) neither maps a fresh one, with its first-touch fault,
// nor unmaps it again, which makes every thread of the host flush its address cache. The page
// keeps its place out of dumps and its zeros in a forked child.
std::atomic<void*> g_sparePage{nullptr};
std::atomic<bool> g_closing{false};

std::size_t PageSize() {
    return RoundToPages(1);
}

struct SparePageRelease {
    ~SparePageRelease() {
        g_closing.store(true);
        if (void* page = g_sparePage.exchange(nullptr))
            munmap(page, PageSize());
    }
} g_sparePageRelease;

} // namespace

void* AllocateSecretPages(std::size_t size) {
    if (size == 0)
        size = 1;
    const std::size_t length = RoundToPages(size);
    if (length == PageSize()) {
        if (void* spare = g_sparePage.exchange(nullptr))
            return spare; // wiped when it was given back
    }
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
    void* none = nullptr;
    if (length == PageSize() && !g_closing.load() &&
        g_sparePage.compare_exchange_strong(none, pages))
        return;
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

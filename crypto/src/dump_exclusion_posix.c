/* MADV_DONTDUMP where the kernel has it. */
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dump_exclusion.h"

void dump_exclude(void* addr, size_t len) {
#if defined(MADV_DONTDUMP)
    long page = sysconf(_SC_PAGESIZE);
    /* On larger pages than the layout assumed the range is not whole pages: marking the pages
     * around it would hide other data from a dump, so nothing is marked. */
    if (page <= 0 || (uintptr_t)addr % (uintptr_t)page != 0 || len % (size_t)page != 0) {
        return;
    }
    (void)madvise(addr, len, MADV_DONTDUMP);
#else
    (void)addr;
    (void)len;
#endif
}

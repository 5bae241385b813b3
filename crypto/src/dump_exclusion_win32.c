/* Windows has no way to leave a range out of a process dump: nothing to do. */
#include "dump_exclusion.h"

void dump_exclude(void* addr, size_t len) {
    (void)addr;
    (void)len;
}

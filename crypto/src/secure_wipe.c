#include "secure_wipe.h"

#include <string.h>

void secure_wipe(void* p, size_t n) {
    if (p == NULL || n == 0) {
        return;
    }
    memset(p, 0, n);
    /* The empty asm claims to read the memory behind p, so the memset above is not a dead
     * store that the optimiser may remove when the buffer goes out of scope right after. */
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

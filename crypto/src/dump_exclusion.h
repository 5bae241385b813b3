/* Keeping the library's own secrets out of core dumps. The library cannot change how its host
 * process is dumped, but it can mark the memory it keeps secrets in: the session secret and the
 * cipher engine's round keys, which live in static storage between calls by design. Each is
 * laid out on whole pages of its own (SECRET_PAGE_ALIGNED) so that the mark covers nothing
 * else. The operating system's side lives in dump_exclusion_<platform>.c; this header includes
 * no system header. */
#ifndef KESTRO_CRYPTO_DUMP_EXCLUSION_H
#define KESTRO_CRYPTO_DUMP_EXCLUSION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SECRET_PAGE_SIZE = 4096 };

#if defined(_WIN32)
/* Windows dumps have no per-range exclusion; the storage is left as it is. */
#define SECRET_PAGE_ALIGNED
#else
#define SECRET_PAGE_ALIGNED _Alignas(SECRET_PAGE_SIZE)
#endif

/* Marks len bytes at addr (whole pages of their own) as left out of core dumps where the
 * platform can; best effort, once per buffer is enough. */
void dump_exclude(void* addr, size_t len);

#ifdef __cplusplus
}
#endif

#endif

/* Overwrites buffers that held key material; the compiler may not drop the stores. */
#ifndef KESTRO_CRYPTO_SECURE_WIPE_H
#define KESTRO_CRYPTO_SECURE_WIPE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void secure_wipe(void* p, size_t n);

#ifdef __cplusplus
}
#endif

#endif

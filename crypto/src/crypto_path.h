/* Which implementation computes AES blocks and SHA-1 compressions in this process. */
#ifndef KESTRO_CRYPTO_CRYPTO_PATH_H
#define KESTRO_CRYPTO_CRYPTO_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum crypto_path {
    CRYPTO_PATH_PORTABLE = 0, /* bitsliced AES, plain SHA-1 */
    CRYPTO_PATH_HARDWARE = 1  /* x86-64 AES-NI and SHA-NI */
} crypto_path;

/* Chosen once, at first use: the hardware path when the processor has it, unless
 * KESTRO_CRYPTO_PORTABLE=1 was in the environment then. */
crypto_path crypto_path_active(void);

/* Whether this processor can run the hardware path. */
int crypto_path_hardware_available(void);

/* For tests and benchmarks: pins the path (a hardware request on a processor without the
 * instructions gets the portable path). Switch only between cipher set-ups: a key schedule
 * belongs to the path that expanded it. */
void crypto_path_force(crypto_path path);

#ifdef __cplusplus
}
#endif

#endif

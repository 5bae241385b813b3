/*
 * dhGen: the token's half of an ephemeral Diffie-Hellman exchange over the server's group.
 * mbed TLS reads the block (P, G, GY as 2-byte-length-prefixed big-endian numbers), makes the
 * public value and computes the shared secret; the random source is a CTR_DRBG seeded from the
 * entropy module, fresh in every call.
 */
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/dhm.h>
#include <mbedtls/entropy.h>
#include <string.h>

#include "kestro/kestro_crypt.h"
#include "secure_wipe.h"
#include "session_secret.h"

enum {
    MIN_MODULUS_SIZE = 64,
    MAX_MODULUS_SIZE = 256,
    PRIVATE_VALUE_SIZE = 256,
    MAX_PUBLIC_FAILURES = 20,
    /* Largest public value whose first byte is accepted. */
    MAX_FIRST_BYTE = 0x80
};

static const unsigned char personalization[] = "kestro dhGen";

/* Whether the block holds its three length-prefixed numbers in full (more may follow). */
static int block_is_whole(const unsigned char* block, size_t len) {
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        if (len - at < 2) {
            return 0;
        }
        size_t n = ((size_t)block[at] << 8) | block[at + 1];
        at += 2;
        if (len - at < n) {
            return 0;
        }
        at += n;
    }
    return 1;
}

int32_t dhGen(const unsigned char* params, int32_t len, unsigned char* pub) {
    mbedtls_dhm_context dhm;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    unsigned char work[MAX_MODULUS_SIZE];
    unsigned char secret[MAX_MODULUS_SIZE];
    size_t secret_len = 0;
    int32_t result;

    mbedtls_dhm_init(&dhm);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);

    if (params == NULL || len <= 0 || !block_is_whole(params, (size_t)len)) {
        result = KESTRO_DH_BAD_PARAMS;
        goto done;
    }
    unsigned char* p = (unsigned char*)params;
    int rc = mbedtls_dhm_read_params(&dhm, &p, params + len);
    if (rc == MBEDTLS_ERR_DHM_BAD_INPUT_DATA) {
        /* The block is whole, so this is mbed TLS refusing GY outside [2, P - 2] while reading.
         * That check belongs to computing the shared secret, which repeats it and fails (-4);
         * P's size is judged first, as for any other block. P, G and GY are already read. */
        dhm.len = mbedtls_mpi_size(&dhm.P);
    } else if (rc != 0) {
        /* A number too large to store. */
        result = KESTRO_DH_BAD_PARAMS;
        goto done;
    }
    /* dhm.len is the size of P without its leading zero bytes. */
    size_t m = dhm.len;
    if (m < MIN_MODULUS_SIZE || m > MAX_MODULUS_SIZE) {
        result = KESTRO_DH_BAD_PRIME_SIZE;
        goto done;
    }
    /* Without a seeded generator no private value can be drawn at all. */
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personalization,
                              sizeof personalization - 1) != 0) {
        result = KESTRO_DH_PUBLIC_FAILED;
        goto done;
    }

    int failures = 0;
    for (;;) {
        if (mbedtls_dhm_make_public(&dhm, PRIVATE_VALUE_SIZE, work, m, mbedtls_ctr_drbg_random,
                                    &drbg) != 0) {
            if (++failures > MAX_PUBLIC_FAILURES) {
                result = KESTRO_DH_PUBLIC_FAILED;
                goto done;
            }
            continue;
        }
        /* The server takes the value as it comes; the first byte is held to at most 0x80 and
         * a value above that is drawn again, without limit and without counting a failure. */
        if (work[0] > MAX_FIRST_BYTE) {
            continue;
        }
        break;
    }

    if (mbedtls_dhm_calc_secret(&dhm, secret, sizeof secret, &secret_len, mbedtls_ctr_drbg_random,
                                &drbg) != 0) {
        result = KESTRO_DH_SECRET_FAILED;
        goto done;
    }
    session_secret_store(secret, secret_len);
    memcpy(pub, work, m);
    result = (int32_t)m;

done:
    mbedtls_dhm_free(&dhm);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    secure_wipe(&dhm, sizeof dhm);
    secure_wipe(&drbg, sizeof drbg);
    secure_wipe(&entropy, sizeof entropy);
    secure_wipe(work, sizeof work);
    secure_wipe(secret, sizeof secret);
    return result;
}

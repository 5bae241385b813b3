/* Known passcodes from the installed crypto library. The expected codes are HMAC-SHA1 over
 * the 4-byte big-endian counter with the dynamic truncation, computed apart from Kestro (with
 * Python's hmac module) for the 20-byte ASCII seed "12345678901234567890". */
#include <kestro/kestro_crypt.h>
#include <stdio.h>
#include <string.h>

struct vector {
    uint32_t counter;
    int32_t digits;
    const char* code;
};

static const struct vector kVectors[] = {
    {1u, 6, "675152"},
    {1u, 8, "00675152"},
    {0x12345678u, 6, "073862"},
    {0x12345678u, 8, "42073862"},
};

int main(void) {
    static const unsigned char seed[KESTRO_SEED_SIZE] = "12345678901234567890";
    int failures = 0;
    for (size_t i = 0; i < sizeof kVectors / sizeof kVectors[0]; ++i) {
        char code[9];
        const int32_t rc = gen_otp(code, kVectors[i].digits, kVectors[i].counter, seed);
        if (rc != 0 || strcmp(code, kVectors[i].code) != 0) {
            fprintf(stderr, "counter %#x, %d digits: got %s (result %d), expected %s\n",
                    (unsigned)kVectors[i].counter, (int)kVectors[i].digits, code, (int)rc,
                    kVectors[i].code);
            ++failures;
        }
    }
    if (failures == 0)
        printf("passcode vectors: all %zu match\n", sizeof kVectors / sizeof kVectors[0]);
    return failures == 0 ? 0 : 1;
}

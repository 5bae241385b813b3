// Run under valgrind's memcheck: the key, the plaintext and other secrets are marked undefined,
// so any branch or memory index that depends on them is reported as a use of an uninitialised
// value, and `valgrind --error-exitcode=1` fails the test. Covers the portable AES (key
// expansion, both directions, the padded engine's encryption) and the portable SHA-1 (context,
// HMAC, PIN-key derivation).
//
// With --control it does a secret-indexed table look-up on purpose, to show that the check sees
// one.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "aes128.h"
#include "cipher_engine.h"
#include "crypto_path.h"
#include "hmac_sha1.h"
#include "kestro/kestro_crypt.h"
#include "sha1.h"

namespace {

template <size_t N> void secret(uint8_t (&buf)[N]) {
    VALGRIND_MAKE_MEM_UNDEFINED(buf, N);
}
template <size_t N> void declassify(uint8_t (&buf)[N]) {
    VALGRIND_MAKE_MEM_DEFINED(buf, N);
}

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        failures++;
    }
}

void check_aes() {
    uint8_t key[16], plain[64], ct[64], back[64], chain[16] = {0};
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<uint8_t>(i);
    }
    const uint8_t fips_plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t fips_ct[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    for (int i = 0; i < 64; i++) {
        plain[i] = fips_plain[i % 16];
    }
    secret(key);
    secret(plain);

    aes128_schedule s;
    aes128_ct_expand(&s, key);
    aes128_ct_cbc_encrypt(&s, chain, plain, ct, 4);
    std::memset(chain, 0, sizeof chain);
    aes128_ct_make_decrypting(&s);
    aes128_ct_cbc_decrypt(&s, chain, ct, back, 4);

    declassify(ct);
    declassify(back);
    declassify(plain);
    expect(std::memcmp(ct, fips_ct, 16) == 0, "AES-128 of the FIPS-197 block");
    expect(std::memcmp(back, plain, 64) == 0, "CBC round trip");

    // The engine's padded encryption: length and direction are public, key and data are not.
    uint8_t out[80];
    secret(key);
    secret(plain);
    cipher_setup(CIPHER_ENCRYPT, key, nullptr);
    int32_t n = cipher_encrypt_padded(plain, 46, out);
    expect(n == 48, "padded encryption length");
    declassify(out);
}

void check_sha1() {
    uint8_t msg[200], digest[20], mac[20], seed[20], pin_key[26], key[16], iv[16];
    for (int i = 0; i < 200; i++) {
        msg[i] = static_cast<uint8_t>(i * 7);
    }
    std::memset(seed, 0x0b, sizeof seed);
    std::memset(pin_key, '1', sizeof pin_key);
    secret(msg);
    secret(seed);
    secret(pin_key);

    mr_sha1_csum(msg, 3, digest);
    declassify(digest);
    const char* abc = "abc";
    uint8_t abc_msg[3];
    std::memcpy(abc_msg, abc, 3);
    secret(abc_msg);
    mr_sha1_csum(abc_msg, 3, digest);
    declassify(digest);
    expect(digest[0] == 0xa9 && digest[19] == 0x9d, "SHA-1 of \"abc\"");

    mr_sha1_csum(msg, sizeof msg, digest);
    hmac_sha1(seed, 20, msg, 4, mac);
    gen_aes_key(pin_key, 26, key, iv);
    declassify(digest);
    declassify(mac);
    declassify(key);
    declassify(iv);
}

// A plain S-box look-up indexed by a secret byte: memcheck must report it.
void control() {
    static uint8_t table[256];
    for (int i = 0; i < 256; i++) {
        table[i] = static_cast<uint8_t>(i * 13);
    }
    uint8_t key[1] = {42};
    secret(key);
    volatile uint8_t sink = table[key[0]];
    (void)sink;
}

} // namespace

int main(int argc, char** argv) {
    crypto_path_force(CRYPTO_PATH_PORTABLE);
    if (argc > 1 && std::strcmp(argv[1], "--control") == 0) {
        control();
        return 0;
    }
    if (!RUNNING_ON_VALGRIND) {
        std::printf("note: not under valgrind, only the results are checked\n");
    }
    check_aes();
    check_sha1();
    std::printf(failures ? "constant-time check: wrong results\n" : "constant-time check done\n");
    return failures ? 2 : 0;
}

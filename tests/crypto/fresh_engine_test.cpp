// Runs alone in its own binary: the engine as the loader left it, before any set-up.
#include <gtest/gtest.h>

#include "cipher_engine.h"
#include "kestro/kestro_crypt.h"

TEST(FreshEngine, DataOperationsBeforeAnySetupRefuse) {
    uint8_t in[32] = {0}, out[48] = {0};
    EXPECT_EQ(cipher_encrypt_padded(in, 16, out), KESTRO_CIPHER_NOT_READY);
    EXPECT_EQ(cipher_decrypt_padded(in, 32, out), KESTRO_CIPHER_NOT_READY);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0);
    }
}

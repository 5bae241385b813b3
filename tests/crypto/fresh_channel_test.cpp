// Runs alone in its own binary: the secure channel before any key agreement works under an
// all-zero session key and IV.
#include <gtest/gtest.h>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"

using namespace kestro::test;

TEST(FreshChannel, BeforeAnyAgreementTheSessionKeyAndIvAreZero) {
    Bytes request = RandomBytes(20).bytes(136);
    Bytes ct(144);
    ASSERT_EQ(sChEnc(request.data(), 136, ct.data()), 144);
    EXPECT_EQ(ct, openssl_aes_cbc_encrypt(Bytes(16, 0), Bytes(16, 0), request));
    Bytes back(144);
    ASSERT_EQ(sChDec(ct.data(), 144, back.data()), 136);
    back.resize(136);
    EXPECT_EQ(back, request);
}

// Runs in a fresh process: the path is chosen at first use, from the processor and from
// KESTRO_CRYPTO_PORTABLE as it stands then (ctest runs this once with 0 and once with 1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "crypto_path.h"
#include "kestro/kestro_crypt.h"

TEST(PathChoice, EnvironmentAtFirstUseDecides) {
    const char* env = std::getenv("KESTRO_CRYPTO_PORTABLE");
    bool portable = env != nullptr && std::strcmp(env, "1") == 0;
    uint8_t digest[20];
    mr_sha1_csum(nullptr, 0, digest);
    crypto_path expect =
        !portable && crypto_path_hardware_available() ? CRYPTO_PATH_HARDWARE : CRYPTO_PATH_PORTABLE;
    EXPECT_EQ(crypto_path_active(), expect);
    // Read once: changing the environment later changes nothing.
    setenv("KESTRO_CRYPTO_PORTABLE", portable ? "0" : "1", 1);
    EXPECT_EQ(crypto_path_active(), expect);
}

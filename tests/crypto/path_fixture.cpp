#include "path_fixture.h"

namespace kestro::test {

void PathTest::SetUp() {
    if (GetParam() == CRYPTO_PATH_HARDWARE && !crypto_path_hardware_available()) {
        GTEST_SKIP() << "this processor has no AES-NI / SHA-NI";
    }
    crypto_path_force(GetParam());
}

// Back to what the process would choose on this machine.
void PathTest::TearDown() {
    crypto_path_force(CRYPTO_PATH_HARDWARE);
}

std::string path_name(const ::testing::TestParamInfo<crypto_path>& info) {
    return info.param == CRYPTO_PATH_HARDWARE ? "Hardware" : "Portable";
}

} // namespace kestro::test

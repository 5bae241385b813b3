// Runs a test once on the hardware path and once on the portable path, through the library's
// internal switch.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto_path.h"

namespace kestro::test {

class PathTest : public ::testing::TestWithParam<crypto_path> {
  protected:
    void SetUp() override;
    void TearDown() override;
};

std::string path_name(const ::testing::TestParamInfo<crypto_path>& info);

#define KESTRO_ON_EACH_PATH(suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                         \
                             ::testing::Values(CRYPTO_PATH_HARDWARE, CRYPTO_PATH_PORTABLE),        \
                             ::kestro::test::path_name)

} // namespace kestro::test

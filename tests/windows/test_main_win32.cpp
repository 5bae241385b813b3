// main of the native test sources built for Windows: the cases that read the file with Linux's
// own tools (nm, readelf) or expect Linux's registry layout are left to the native build; the
// Windows programs check the same things with the PE tables and the real registry.
#include <gtest/gtest.h>

#ifndef KESTRO_NATIVE_ONLY_TESTS
#define KESTRO_NATIVE_ONLY_TESTS ""
#endif

int main(int argc, char** argv) {
    GTEST_FLAG_SET(filter, "*:-" KESTRO_NATIVE_ONLY_TESTS);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

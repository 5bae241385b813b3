/*
 * Checks the path helpers against the running test binary, the C library and a temporary file.
 */
#include "kestro/platform/paths.h"

#include <filesystem>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kestro::platform;

// Only its address matters: it lies in the test program itself, so its module must be the host
// executable.
int FunctionInThisBinary() {
    return 42;
}

TEST(Paths, HostAndModuleAreThisTestBinary) {
    const std::string host = HostExecutablePath();
    // Ties the test to the name of the built binary; renaming that target breaks this line.
    EXPECT_EQ(fs::path(host).filename(), "platform_tests");
    EXPECT_TRUE(fs::path(host).is_absolute());
    EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(&FunctionInThisBinary)), host);
    // A function of a shared library gives that library's resolved path.
    const fs::path libc = ModulePathOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
    EXPECT_TRUE(libc.is_absolute());
    // rfind from position 0 tests for a prefix, so "libc.so.6" and "libc-2.31.so" both pass.
    EXPECT_EQ(libc.filename().string().rfind("libc", 0), 0u) << libc;
    EXPECT_FALSE(fs::is_symlink(libc));
}

TEST(Paths, DirectoryUserAndFiles) {
    EXPECT_EQ(PathSeparator(), '/');
    EXPECT_EQ(ShortPathOf("/a b/c"), "/a b/c");
    EXPECT_EQ(CurrentDirectory(), fs::current_path().string());
    EXPECT_FALSE(UserName().empty());

    // The process id keeps test runs going on at the same time from sharing the file.
    const fs::path file = fs::temp_directory_path() / ("kestro-delete-" + std::to_string(getpid()));
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    DeleteFileQuietly(file.string());
    EXPECT_FALSE(fs::exists(file));
    DeleteFileQuietly(file.string()); // already gone: nothing happens
}

} // namespace

// Secret pages: whole pages of their own, zeroed, left out of core dumps (the "dd" flag the
// kernel shows in /proc/self/smaps), and given back wiped.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "kestro/platform/secret_memory.h"

namespace kestro::platform {
namespace {

// The VmFlags of the mapping that holds address, or empty.
std::string FlagsOfMappingAt(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if ((range >> std::hex >> from >> dash >> to) && dash == '-') {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return {};
}

TEST(SecretPages, AreZeroedPageAlignedAndLeftOutOfDumps) {
    ASSERT_TRUE(SecretPagesLeaveDumps());
    const long page = sysconf(_SC_PAGESIZE);
    for (std::size_t size :
         {std::size_t{1}, std::size_t{200}, static_cast<std::size_t>(page) + 1}) {
        SCOPED_TRACE(size);
        auto* bytes = static_cast<unsigned char*>(AllocateSecretPages(size));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % static_cast<std::uintptr_t>(page), 0u);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(bytes[i], 0);
        std::memset(bytes, 0x5a, size);
        EXPECT_NE(FlagsOfMappingAt(bytes).find(" dd "), std::string::npos)
            << FlagsOfMappingAt(bytes);
        EXPECT_NE(FlagsOfMappingAt(bytes + size - 1).find(" dd "), std::string::npos);
        FreeSecretPages(bytes, size);
    }
    FreeSecretPages(nullptr, 10); // ignored
}

// A page given back may be the next one given out: it comes back zeroed and still out of dumps.
TEST(SecretPages, APageGivenBackComesBackZeroedAndOutOfDumps) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* first = static_cast<unsigned char*>(AllocateSecretPages(page));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5a, page);
    FreeSecretPages(first, page);
    auto* again = static_cast<unsigned char*>(AllocateSecretPages(page));
    ASSERT_NE(again, nullptr);
    for (std::size_t i = 0; i < page; ++i)
        ASSERT_EQ(again[i], 0) << i;
    EXPECT_NE(FlagsOfMappingAt(again).find(" dd "), std::string::npos) << FlagsOfMappingAt(again);
    FreeSecretPages(again, page);
}

} // namespace
} // namespace kestro::platform

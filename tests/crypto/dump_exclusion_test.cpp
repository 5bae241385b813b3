// The secrets each shipped library keeps between calls (the cipher engine's round keys, and in
// KestroCryptDH the session secret) sit on pages that are left out of core dumps once used: the
// kernel shows them with the "dd" flag in /proc/self/smaps.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using AesEnc = int32_t (*)(const unsigned char*, const unsigned char*, const unsigned char*,
                           int32_t, unsigned char*);
using SChEnc = int32_t (*)(const unsigned char*, int32_t, unsigned char*);

// Bytes of the mappings inside library that carry the don't-dump flag.
std::size_t DontDumpBytesOf(const std::string& library) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::uintptr_t start = 0, end = 0;
    std::size_t total = 0;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (line.find(" ") != std::string::npos && (range >> std::hex >> from >> dash >> to) &&
            dash == '-') {
            start = from;
            end = to;
            continue;
        }
        if (line.rfind("VmFlags:", 0) != 0)
            continue;
        std::istringstream flags(line.substr(8));
        std::string flag;
        bool dontDump = false;
        while (flags >> flag)
            dontDump = dontDump || flag == "dd";
        Dl_info info{};
        if (dontDump && dladdr(reinterpret_cast<void*>(start), &info) && info.dli_fname &&
            library == info.dli_fname)
            total += end - start;
    }
    return total;
}

void ExpectSecretPagesLeaveDumps(const char* path, bool channel, std::size_t pages) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto aesEnc = reinterpret_cast<AesEnc>(dlsym(handle, "aes_enc"));
    ASSERT_NE(aesEnc, nullptr);
    const unsigned char key[16] = {1}, iv[16] = {2}, plain[16] = {3};
    unsigned char out[64];
    ASSERT_EQ(aesEnc(key, iv, plain, sizeof plain, out), 32);
    if (channel) {
        auto sChEnc = reinterpret_cast<SChEnc>(dlsym(handle, "sChEnc"));
        ASSERT_NE(sChEnc, nullptr);
        ASSERT_EQ(sChEnc(plain, sizeof plain, out), 32);
    }
    Dl_info info{};
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(aesEnc), &info));
    EXPECT_GE(DontDumpBytesOf(info.dli_fname), pages * 4096) << path;
    dlclose(handle);
}

TEST(DumpExclusion, KestroCryptDHKeepsTheEngineAndTheSessionSecretOutOfDumps) {
    ExpectSecretPagesLeaveDumps(KESTRO_CRYPT_DH_PATH, true, 2);
}

TEST(DumpExclusion, KestroCryptKeepsTheEngineOutOfDumps) {
    ExpectSecretPagesLeaveDumps(KESTRO_CRYPT_PATH, false, 1);
}

} // namespace

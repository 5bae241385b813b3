// The two shipped libraries as a loader sees them: exactly their exports, KestroCrypt's
// dependencies, and the one behaviour in which they differ.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"

using namespace kestro::test;

namespace {

// Returns the standard output of a shell command, or an empty string if the pipe cannot be opened.
// The exit status is dropped, so a failing tool shows up as missing names in the callers'
// comparisons.
std::string run(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) {
        return out;
    }
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), pipe.get())) {
        out += buf.data();
    }
    return out;
}

std::set<std::string> defined_dynamic_symbols(const char* lib) {
    std::istringstream lines(run(std::string("nm -D --defined-only ") + lib));
    std::set<std::string> names;
    std::string addr, type, name;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        // Only lines with all three fields, address, type and name, add a symbol.
        if (f >> addr >> type >> name) {
            names.insert(name);
        }
    }
    return names;
}

std::set<std::string> needed(const char* lib) {
    std::istringstream lines(run(std::string("readelf -d ") + lib));
    std::set<std::string> libs;
    std::string line;
    while (std::getline(lines, line)) {
        auto open = line.find("Shared library: [");
        if (open != std::string::npos) {
            auto start = open + std::strlen("Shared library: [");
            // Takes the text between the brackets: "Shared library: [libc.so.6]" gives libc.so.6.
            libs.insert(line.substr(start, line.find(']', start) - start));
        }
    }
    return libs;
}

TEST(LibraryExports, ExactlyTheDocumentedNames) {
    std::set<std::string> dh = {"aes_dec", "aes_enc",      "dhGen",  "gen_aes_key",
                                "gen_otp", "mr_sha1_csum", "sChDec", "sChEnc"};
    std::set<std::string> plain = {"aes_dec", "aes_enc", "gen_aes_key", "gen_otp", "mr_sha1_csum"};
    // Comparing whole sets makes an additional export fail just as a missing one does.
    EXPECT_EQ(defined_dynamic_symbols(KESTRO_CRYPT_DH_PATH), dh);
    EXPECT_EQ(defined_dynamic_symbols(KESTRO_CRYPT_PATH), plain);
}

TEST(LibraryExports, KestroCryptNeedsOnlyLibc) {
    std::set<std::string> libs = needed(KESTRO_CRYPT_PATH);
#if defined(KESTRO_SANITIZED_BUILD)
    // That build adds the sanitizer runtimes, which may also stand in for libc's memset.
    std::erase_if(libs, [](const std::string& l) {
        return l.rfind("libasan", 0) == 0 || l.rfind("libubsan", 0) == 0;
    });
    // Inserting into a set changes nothing if libc is already there, so the comparison below holds
    // either way.
    libs.insert("libc.so.6");
#endif
    EXPECT_EQ(libs, std::set<std::string>{"libc.so.6"});
}

// Keeps one library open for as long as its function pointers are in use; they must not be called
// after the destructor has run. If loading fails, both pointers are null, which the test asserts
// against.
struct Loaded {
    void* handle;
    decltype(&gen_otp) otp;
    decltype(&aes_enc) enc;
    // Both libraries export the same names. RTLD_LOCAL and lookup through the handle keep the two
    // sets of functions apart.
    explicit Loaded(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        otp = handle ? reinterpret_cast<decltype(&gen_otp)>(dlsym(handle, "gen_otp")) : nullptr;
        enc = handle ? reinterpret_cast<decltype(&aes_enc)>(dlsym(handle, "aes_enc")) : nullptr;
    }
    ~Loaded() {
        if (handle) {
            dlclose(handle);
        }
    }
};

TEST(LibraryVariants, SameCodesExceptForUnsupportedDigitCounts) {
    Loaded dh(KESTRO_CRYPT_DH_PATH), plain(KESTRO_CRYPT_PATH);
    ASSERT_TRUE(dh.otp && plain.otp && dh.enc && plain.enc) << dlerror();
    Bytes seed = RandomBytes(21).bytes(20);
    for (uint32_t counter : {0u, 1u, 56789012u, 0xFFFFFFFFu}) {
        for (int digits : {6, 7, 8}) {
            // Eight digits plus the terminator are the longest code asked for here.
            char a[9], b[9];
            ASSERT_EQ(dh.otp(a, digits, counter, seed.data()), 0);
            ASSERT_EQ(plain.otp(b, digits, counter, seed.data()), 0);
            EXPECT_STREQ(a, b);
        }
        // For 9 digits both libraries return 1 but leave different text: the DH one writes the
        // 6-digit code for the same counter, the plain one six zeros.
        char six[7], a[7], b[7];
        dh.otp(six, 6, counter, seed.data());
        EXPECT_EQ(dh.otp(a, 9, counter, seed.data()), 1);
        EXPECT_STREQ(a, six);
        EXPECT_EQ(plain.otp(b, 9, counter, seed.data()), 1);
        EXPECT_STREQ(b, "000000");
    }
    Bytes key(16, 3), in(46, 9), c1(48), c2(48);
    // 46 bytes are padded with 2 to reach 48. The IV is null in both calls, and the two libraries
    // must still agree on the cipher text.
    EXPECT_EQ(dh.enc(key.data(), nullptr, in.data(), 46, c1.data()), 48);
    EXPECT_EQ(plain.enc(key.data(), nullptr, in.data(), 46, c2.data()), 48);
    EXPECT_EQ(c1, c2);
}

} // namespace

// The two crypto DLLs as the Windows loader sees them: exactly their exports (read from the
// loaded image's export directory), what KestroCrypt imports, and the one behaviour in which
// the two differ.
#include <windows.h>

#include <set>
#include <string>

#include "crypto_test_support.h"
#include "kestro/kestro_crypt.h"

using namespace kestro::test;

namespace {

// Holds one reference to a loaded DLL and reads its tables straight from the mapped image.
// Pointers from Find are good as long as this object lives.
class Library {
  public:
    // A failed load leaves module_ null. Check Loaded() before asking for exports or imports,
    // since both read through the handle.
    explicit Library(const char* name) : module_(LoadLibraryA(name)) {}
    ~Library() {
        if (module_)
            FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    // F is a function type, such as decltype(gen_otp) from the shared header, so the caller gets
    // the declared signature. Nothing checks that the DLL agrees; a missing name gives null.
    template <typename F> F* Find(const char* name) const {
        return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

    std::set<std::string> ExportedNames() const {
        std::set<std::string> names;
        // A loaded module's handle is the address its image is mapped at, and the addresses in its
        // headers are offsets from there, hence the additions to image.
        const auto* image = reinterpret_cast<const unsigned char*>(module_);
        // Entry 0 of the data directory is the export table; size 0 means that there is none.
        const IMAGE_DATA_DIRECTORY& dir = Headers()->OptionalHeader.DataDirectory[0];
        if (dir.Size == 0)
            return names;
        const auto* exports =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + dir.VirtualAddress);
        const auto* nameTable = reinterpret_cast<const DWORD*>(image + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i)
            names.insert(reinterpret_cast<const char*>(image + nameTable[i]));
        // Nothing may be exported by ordinal only, either.
        EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames);
        return names;
    }

    std::set<std::string> ImportedLibraries() const {
        std::set<std::string> names;
        const auto* image = reinterpret_cast<const unsigned char*>(module_);
        // Entry 1 is the import table. It has no count: the array ends at a descriptor whose Name
        // is zero. DLLs loaded later by code do not show up here.
        const IMAGE_DATA_DIRECTORY& dir = Headers()->OptionalHeader.DataDirectory[1];
        for (auto* entry =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + dir.VirtualAddress);
             dir.Size && entry->Name; ++entry) {
            std::string name = reinterpret_cast<const char*>(image + entry->Name);
            // DLL names are not case-sensitive and linkers spell them differently, so they are
            // compared in upper case.
            for (char& c : name)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            names.insert(name);
        }
        return names;
    }

  private:
    const IMAGE_NT_HEADERS* Headers() const {
        const auto* image = reinterpret_cast<const unsigned char*>(module_);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
        // The file begins with the old DOS header, whose e_lfanew is the offset of the real
        // headers.
        return reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    }
    HMODULE module_;
};

TEST(CryptoDlls, ExportExactlyTheirNames) {
    Library dh("KestroCryptDH.dll");
    Library plain("KestroCrypt.dll");
    ASSERT_TRUE(dh.Loaded() && plain.Loaded());
    const std::set<std::string> dhNames = {"aes_dec", "aes_enc",      "dhGen",  "gen_aes_key",
                                           "gen_otp", "mr_sha1_csum", "sChDec", "sChEnc"};
    const std::set<std::string> plainNames = {"aes_dec", "aes_enc", "gen_aes_key", "gen_otp",
                                              "mr_sha1_csum"};
    // Comparing whole sets makes an extra export fail as surely as a missing one.
    EXPECT_EQ(dh.ExportedNames(), dhNames);
    EXPECT_EQ(plain.ExportedNames(), plainNames);
}

TEST(CryptoDlls, KestroCryptNeedsOnlyTheSystem) {
    Library plain("KestroCrypt.dll");
    ASSERT_TRUE(plain.Loaded());
    // The C runtime and kernel32: no mbed TLS, no compiler runtime DLLs.
    EXPECT_EQ(plain.ImportedLibraries(), (std::set<std::string>{"KERNEL32.DLL", "MSVCRT.DLL"}));
}

TEST(CryptoDlls, SameCodesExceptForUnsupportedDigitCounts) {
    Library dh("KestroCryptDH.dll");
    Library plain("KestroCrypt.dll");
    auto* dhOtp = dh.Find<decltype(gen_otp)>("gen_otp");
    auto* plainOtp = plain.Find<decltype(gen_otp)>("gen_otp");
    auto* dhEnc = dh.Find<decltype(aes_enc)>("aes_enc");
    auto* plainEnc = plain.Find<decltype(aes_enc)>("aes_enc");
    ASSERT_TRUE(dhOtp && plainOtp && dhEnc && plainEnc);
    Bytes seed = RandomBytes(21).bytes(20);
    // Both ends of the 32-bit range and values between, where a difference in counter handling
    // would show.
    for (uint32_t counter : {0u, 1u, 56789012u, 0xFFFFFFFFu}) {
        for (int digits : {6, 7, 8}) {
            // Room for the longest code, 8 digits, and its terminator.
            char a[9], b[9];
            ASSERT_EQ(dhOtp(a, digits, counter, seed.data()), 0);
            ASSERT_EQ(plainOtp(b, digits, counter, seed.data()), 0);
            EXPECT_STREQ(a, b);
        }
        // Nine digits are not supported: both DLLs return 1 yet still write a six-digit text.
        // KestroCryptDH writes the code it gives for 6 digits, KestroCrypt writes zeros. Seven
        // bytes are therefore enough.
        char six[7], a[7], b[7];
        dhOtp(six, 6, counter, seed.data());
        EXPECT_EQ(dhOtp(a, 9, counter, seed.data()), 1);
        EXPECT_STREQ(a, six);
        EXPECT_EQ(plainOtp(b, 9, counter, seed.data()), 1);
        EXPECT_STREQ(b, "000000");
    }
    // 46 bytes of input are padded to the next multiple of 16, so both return 48 and the output
    // buffers must hold that much.
    Bytes key(16, 3), in(46, 9), c1(48), c2(48);
    EXPECT_EQ(dhEnc(key.data(), nullptr, in.data(), 46, c1.data()), 48);
    EXPECT_EQ(plainEnc(key.data(), nullptr, in.data(), 46, c2.data()), 48);
    EXPECT_EQ(c1, c2);
}

} // namespace

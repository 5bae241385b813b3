// The class registry as activation reads it: another program of the same user can write any
// value under the ProgIDs and class keys, of any type and length, with CurVer entries that point
// anywhere (back at themselves too). Looking a class up must end with its class id or
// REGDB_E_CLASSNOTREG, and a library entry that names no file must be refused without loading
// anything. Class id texts round-trip through GuidFromText and GuidToText.
//
// Input: for three ProgIDs, a flags byte and their CLSID and CurVer values; then the class's
// InprocServer32 value; the rest is a class id text for GuidFromText alone.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/hosting/registry_tree.h"
#include "kestro/platform/activation.h"
#include "kestro/platform/registry.h"
#include "support/byte_reader.h"
#include "support/fuzz_check.h"

namespace platform = kestro::platform;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr const char* kProgIds[] = {"KestroFuzz.Class", "KestroFuzz.Class.1", "KestroFuzz.Other"};
constexpr const char kClassText[] = "{6A3B0C1D-2E4F-4A5B-8C6D-7E8F90A1B2C3}";

// A value's type and bytes: a string naming one of the ProgIDs (or the class id), or anything.
void ValueFrom(kestro::fuzz::ByteReader& in, std::uint32_t& type, Bytes& bytes) {
    const uint8_t kind = in.Byte();
    type = platform::kRegSz;
    switch (kind % 6) {
    case 0:
    case 1: {
        const std::string name = (kind % 6) ? kProgIds[in.Byte() % 3] : kClassText;
        bytes.assign(name.begin(), name.end());
        bytes.push_back(0);
        break;
    }
    case 2: // the class id text in another case or cut short
        bytes.assign(kClassText, kClassText + sizeof kClassText);
        for (unsigned char& c : bytes)
            c = static_cast<unsigned char>(std::tolower(c));
        bytes.resize(in.Byte() % bytes.size());
        break;
    default:
        type = (kind & 0x80) ? in.Byte() % 12 : platform::kRegSz;
        bytes = in.Bytes(in.Byte());
        break;
    }
}

void Set(const std::string& path, std::uint32_t type, const Bytes& bytes) {
    platform::RegistryKey key = nullptr;
    FUZZ_CHECK(
        platform::RegistryCreate(platform::RegistryRootKey(platform::RegistryRoot::ClassesRoot),
                                 path.c_str(), &key) == platform::kErrorSuccess);
    FUZZ_CHECK(platform::RegistrySetValue(key, nullptr, type, bytes.data(),
                                          static_cast<std::uint32_t>(bytes.size())) ==
               platform::kErrorSuccess);
    platform::RegistryClose(key);
}

kestro::hosting::RegistryTree& Classes() {
    static auto tree = [] {
        kestro::fuzz::UseFreshStore();
        return kestro::hosting::OpenRegistryTree(platform::RegistryRoot::ClassesRoot);
    }();
    return *tree;
}

void CheckGuidText(std::string_view text) {
    GUID guid{};
    if (!platform::GuidFromText(text, guid))
        return;
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    FUZZ_CHECK(platform::GuidToText(guid) == upper);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    kestro::hosting::RegistryTree& classes = Classes();
    kestro::fuzz::ByteReader in(data, size);

    for (const char* progId : kProgIds) {
        FUZZ_CHECK(classes.DeleteTree(progId) == platform::kErrorSuccess);
        const uint8_t flags = in.Byte();
        std::uint32_t type;
        Bytes bytes;
        if (flags & 1) {
            ValueFrom(in, type, bytes);
            Set(std::string(progId) + "\\CLSID", type, bytes);
        }
        if (flags & 2) {
            ValueFrom(in, type, bytes);
            Set(std::string(progId) + "\\CurVer", type, bytes);
        }
    }

    CLSID clsid{};
    const HRESULT hr = platform::ClassIdFromProgId(kProgIds[0], clsid);
    FUZZ_CHECK(hr == S_OK || hr == REGDB_E_CLASSNOTREG);
    if (hr == S_OK) {
        GUID again{};
        FUZZ_CHECK(platform::GuidFromText(platform::GuidToText(clsid), again));
        FUZZ_CHECK(again == clsid);

        // The class's library entry: only a value that names no file is tried, so nothing is
        // ever loaded.
        const std::string classKey = "CLSID\\" + platform::GuidToText(clsid);
        FUZZ_CHECK(classes.DeleteTree(classKey) == platform::kErrorSuccess);
        std::uint32_t type;
        Bytes bytes;
        ValueFrom(in, type, bytes);
        Set(classKey + "\\InprocServer32", type, bytes);
        std::string path(bytes.begin(), bytes.end());
        path.resize(std::strlen(path.c_str()));
        std::error_code ec;
        const bool mayExist = path.empty() || std::filesystem::exists(path, ec) || ec;
        if (!mayExist) {
            void* factory = reinterpret_cast<void*>(1);
            const HRESULT got = platform::GetClassObject(clsid, IID_IClassFactory, &factory);
            FUZZ_CHECK(got == REGDB_E_CLASSNOTREG || got == CO_E_DLLNOTFOUND);
            FUZZ_CHECK(factory == nullptr);
        }
    }

    // The rest of the input as a class id text of its own, exactly as long as it is.
    const Bytes rest = in.Bytes(in.Left());
    std::vector<char> text(rest.begin(), rest.end());
    CheckGuidText(std::string_view(text.data(), text.size()));
    return 0;
}

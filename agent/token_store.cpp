#include "kestro/agent/token_store.h"

#include <cstring>
#include <string>
#include <vector>

#include "kestro/agent/secure_wipe.h"
#include "kestro/platform/protect.h"
#include "kestro/platform/registry_group.h"

namespace kestro::agent {

using platform::RegistryKey;
using platform::RegistryRoot;

namespace {

constexpr std::size_t kMaxPathLength = 255;

long OpenStoreKey(RegistryRoot root, const char* subkey, RegistryKey* key) {
    return platform::RegistryOpen(platform::RegistryRootKey(root), subkey, key);
}

// What a read through the scratch gives: 1 to 511 bytes that fit capacity are the value;
// a value of 512 bytes or more is the empty result even though the scratch holds 512.
std::size_t ValueSize(long rc, std::uint32_t size, std::size_t capacity) {
    return rc == platform::kErrorSuccess && size >= 1 && size < kReadScratchSize && size <= capacity
               ? size
               : 0;
}

// How much of the scratch a read may have written: one that worked wrote exactly the value's
// bytes; one that failed for want of room may have left any.
std::size_t ScratchWritten(long rc, std::uint32_t size) {
    if (rc == platform::kErrorSuccess)
        return size < kReadScratchSize ? size : kReadScratchSize;
    return rc == platform::kErrorFileNotFound ? 0 : kReadScratchSize;
}

// A record of exactly size bytes from the got bytes stored for it (0: no value); out is zeroed
// when they are not that.
bool FixedRecord(const unsigned char* stored, std::size_t got, unsigned char* out,
                 std::size_t size) {
    if (got == size) {
        std::memcpy(out, stored, size);
        return true;
    }
    std::memset(out, 0, size);
    return false;
}

// A record kept in the protected form: size bytes are the record as older releases stored it
// (as it left aes_enc); any other length is the form, which must open to exactly size bytes.
bool ProtectedRecord(const unsigned char* stored, std::size_t got, unsigned char* out,
                     std::size_t size) {
    if (got == 0 || got == size)
        return FixedRecord(stored, got, out, size);
    std::vector<unsigned char> opened;
    const bool ok = platform::UnprotectData(stored, got, opened) &&
                    FixedRecord(opened.data(), opened.size(), out, size);
    if (!ok)
        std::memset(out, 0, size);
    if (!opened.empty())
        SecureWipe(opened.data(), opened.size());
    return ok;
}

// Reads a record that must be exactly size bytes long.
bool ReadFixed(const char* name, unsigned char* out, std::size_t size) {
    unsigned char scratch[kReadScratchSize];
    std::size_t got =
        ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, name, scratch, sizeof scratch);
    const bool ok = FixedRecord(scratch, got, out, size);
    // Only what was read can hold a secret; the rest of the scratch was never written.
    SecureWipe(scratch, got > 0 ? got : 1);
    return ok;
}

} // namespace

std::size_t ReadRegistryValue(RegistryRoot root, const char* subkey, const char* name,
                              unsigned char* dest, std::size_t capacity) {
    unsigned char scratch[kReadScratchSize];
    std::uint32_t size = sizeof scratch;
    std::uint32_t type = 0;
    std::size_t copied = 0;
    RegistryKey key = nullptr;
    long rc = OpenStoreKey(root, subkey, &key);
    if (rc == platform::kErrorSuccess) {
        rc = platform::RegistryQueryValue(key, name, &type, scratch, &size);
        platform::RegistryClose(key);
        copied = ValueSize(rc, size, capacity);
        if (copied)
            std::memcpy(dest, scratch, copied);
    }
    if (copied == 0 && capacity > 0)
        dest[0] = 0;
    // The scratch may have held SharedKey's 20-byte form, the seed itself.
    SecureWipe(scratch, ScratchWritten(rc, size));
    return copied;
}

long WriteRegistryBinary(RegistryRoot root, const char* subkey, const char* name,
                         const unsigned char* data, std::size_t len) {
    if (len > UINT32_MAX)
        return platform::kErrorInvalidParameter;
    RegistryKey key = nullptr;
    long rc = OpenStoreKey(root, subkey, &key);
    if (rc != platform::kErrorSuccess)
        return rc;
    rc = platform::RegistrySetValue(key, name, platform::kRegBinary, data,
                                    static_cast<std::uint32_t>(len));
    platform::RegistryClose(key);
    return rc;
}

long DeleteRegistryValue(RegistryRoot root, const char* subkey, const char* name) {
    RegistryKey key = nullptr;
    long rc = OpenStoreKey(root, subkey, &key);
    if (rc != platform::kErrorSuccess)
        return rc;
    rc = platform::RegistryDeleteValue(key, name);
    platform::RegistryClose(key);
    if (rc == platform::kErrorFileNotFound)
        rc = platform::kErrorSuccess;
    return rc;
}

long CreateRegistryPath(RegistryRoot root, const char* path) {
    std::string_view whole = path ? path : "";
    if (whole.size() > kMaxPathLength)
        return platform::kErrorInvalidParameter;
    RegistryKey parent = platform::RegistryRootKey(root);
    std::size_t start = 0;
    while (start <= whole.size()) {
        std::size_t end = whole.find('\\', start);
        if (end == std::string_view::npos)
            end = whole.size();
        if (end > start) {
            std::string level(whole.substr(start, end - start));
            RegistryKey child = nullptr;
            long rc = platform::RegistryCreate(parent, level.c_str(), &child);
            if (parent != platform::RegistryRootKey(root))
                platform::RegistryClose(parent);
            if (rc != platform::kErrorSuccess)
                return rc;
            parent = child;
        }
        start = end + 1;
    }
    if (parent != platform::RegistryRootKey(root))
        platform::RegistryClose(parent);
    std::string copy(whole);
    RegistryKey confirm = nullptr;
    long rc = OpenStoreKey(root, copy.c_str(), &confirm);
    if (rc == platform::kErrorSuccess)
        platform::RegistryClose(confirm);
    return rc;
}

bool ReadEnvInfo(unsigned char out[kEnvInfoSize]) {
    return ReadFixed(kEnvInfoName, out, kEnvInfoSize);
}

bool ReadVmData(unsigned char out[kVmDataSize]) {
    unsigned char stored[kReadScratchSize];
    std::size_t got = ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, kVmDataName, stored,
                                        sizeof stored);
    const bool ok = ProtectedRecord(stored, got, out, kVmDataSize);
    SecureWipe(stored, sizeof stored);
    return ok;
}

bool ReadPasscodeRecords(unsigned char vmData[kVmDataSize], unsigned char envInfo[kEnvInfoSize]) {
    unsigned char scratch[2][kReadScratchSize];
    const char* const names[2] = {kVmDataName, kEnvInfoName};
    platform::RegistryValueQuery queries[2];
    for (int i = 0; i < 2; ++i) {
        queries[i].name = names[i];
        queries[i].data = scratch[i];
        queries[i].size = kReadScratchSize;
    }
    const bool read =
        platform::RegistryQueryValues(platform::RegistryRootKey(RegistryRoot::CurrentUser),
                                      kStorePath, queries, 2) == platform::kErrorSuccess;
    std::size_t got[2] = {};
    for (int i = 0; i < 2; ++i)
        got[i] = read ? ValueSize(queries[i].result, queries[i].size, kReadScratchSize) : 0;
    const bool vmOk = ProtectedRecord(scratch[0], got[0], vmData, kVmDataSize);
    const bool envOk = FixedRecord(scratch[1], got[1], envInfo, kEnvInfoSize);
    for (int i = 0; i < 2; ++i)
        SecureWipe(scratch[i], read ? ScratchWritten(queries[i].result, queries[i].size) : 0);
    return vmOk && envOk;
}

bool ProtectVmData(const unsigned char vmData[kVmDataSize], std::vector<unsigned char>& form) {
    // A form of exactly 48 bytes would read back as the unprotected record, and one of 512 bytes
    // or more would not read back at all.
    if (!platform::ProtectData(vmData, kVmDataSize, form) || form.size() == kVmDataSize ||
        form.empty() || form.size() >= kReadScratchSize) {
        form.clear();
        return false;
    }
    return true;
}

bool ReadSeed(unsigned char out[kSeedSize]) {
    unsigned char stored[kReadScratchSize];
    std::size_t got = ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, kSharedKeyName,
                                        stored, sizeof stored);
    const bool ok = ProtectedRecord(stored, got, out, kSeedSize);
    SecureWipe(stored, sizeof stored);
    return ok;
}

bool StoreRegistration(const unsigned char seed[kSeedSize],
                       const unsigned char envInfo[kEnvInfoSize]) {
    std::vector<unsigned char> protectedSeed;
    // A form of exactly 20 bytes would read back as a plain seed, and one of 512 bytes or more
    // would not read back at all.
    if (!platform::ProtectData(seed, kSeedSize, protectedSeed) ||
        protectedSeed.size() == kSeedSize || protectedSeed.empty() ||
        protectedSeed.size() >= kReadScratchSize)
        return false;
    // The seed and the token information it belongs with are committed together: a killed
    // process leaves the store as before or as after, never a new seed beside an old EnvInfo.
    platform::RegistryGroup group(true);
    if (group.status() != platform::kErrorSuccess)
        return false;
    if (CreateRegistryPath(RegistryRoot::CurrentUser, kStorePath) != platform::kErrorSuccess)
        return false;
    if (WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, kSharedKeyName,
                            protectedSeed.data(), protectedSeed.size()) != platform::kErrorSuccess)
        return false;
    if (WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, kEnvInfoName, envInfo,
                            kEnvInfoSize) != platform::kErrorSuccess)
        return false;
    return group.Commit() == platform::kErrorSuccess;
}

} // namespace kestro::agent

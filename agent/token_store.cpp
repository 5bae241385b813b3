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

// VMData from the bytes stored for it (got of them; 0 when there was no value).
bool OpenVmData(const unsigned char* stored, std::size_t got, unsigned char out[kVmDataSize]) {
    bool ok = false;
    if (got == kVmDataSize) {
        // The form older releases wrote: the record as it left aes_enc.
        std::memcpy(out, stored, kVmDataSize);
        ok = true;
    } else if (got > 0) {
        std::vector<unsigned char> opened;
        if (platform::UnprotectData(stored, got, opened) && opened.size() == kVmDataSize) {
            std::memcpy(out, opened.data(), kVmDataSize);
            ok = true;
        }
        if (!opened.empty())
            SecureWipe(opened.data(), opened.size());
    }
    if (!ok)
        std::memset(out, 0, kVmDataSize);
    return ok;
}

// Reads a record that must be exactly size bytes long.
bool ReadFixed(const char* name, unsigned char* out, std::size_t size) {
    unsigned char scratch[kReadScratchSize];
    std::size_t got =
        ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, name, scratch, sizeof scratch);
    bool ok = got == size;
    if (ok)
        std::memcpy(out, scratch, size);
    else
        std::memset(out, 0, size);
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
    const bool ok = OpenVmData(stored, got, out);
    SecureWipe(stored, sizeof stored);
    return ok;
}

bool ReadPasscodeRecords(unsigned char vmData[kVmDataSize], unsigned char envInfo[kEnvInfoSize]) {
    unsigned char vmScratch[kReadScratchSize];
    unsigned char envScratch[kReadScratchSize];
    platform::RegistryValueQuery queries[2];
    queries[0].name = kVmDataName;
    queries[0].data = vmScratch;
    queries[0].size = sizeof vmScratch;
    queries[1].name = kEnvInfoName;
    queries[1].data = envScratch;
    queries[1].size = sizeof envScratch;
    const long rc = platform::RegistryQueryValues(
        platform::RegistryRootKey(RegistryRoot::CurrentUser), kStorePath, queries, 2);
    const bool read = rc == platform::kErrorSuccess;
    const std::size_t vmGot =
        read ? ValueSize(queries[0].result, queries[0].size, kReadScratchSize) : 0;
    const std::size_t envGot =
        read ? ValueSize(queries[1].result, queries[1].size, kReadScratchSize) : 0;
    bool ok = OpenVmData(vmScratch, vmGot, vmData);
    if (envGot == kEnvInfoSize) {
        std::memcpy(envInfo, envScratch, kEnvInfoSize);
    } else {
        std::memset(envInfo, 0, kEnvInfoSize);
        ok = false;
    }
    SecureWipe(vmScratch, read ? ScratchWritten(queries[0].result, queries[0].size) : 0);
    SecureWipe(envScratch, read ? ScratchWritten(queries[1].result, queries[1].size) : 0);
    return ok;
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
    bool ok = false;
    if (got == kSeedSize) {
        std::memcpy(out, stored, kSeedSize);
        ok = true;
    } else if (got > 0) {
        std::vector<unsigned char> opened;
        opened.reserve(kReadScratchSize);
        if (platform::UnprotectData(stored, got, opened) && opened.size() == kSeedSize) {
            std::memcpy(out, opened.data(), kSeedSize);
            ok = true;
        }
        if (!opened.empty())
            SecureWipe(opened.data(), opened.size());
    }
    if (!ok)
        std::memset(out, 0, kSeedSize);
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

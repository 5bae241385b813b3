#include "kestro/agent/pin_vault.h"

#include <cstring>

#include "kestro/agent/records.h"
#include "kestro/agent/secure_wipe.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"
#include "kestro/platform/registry_group.h"

namespace kestro::agent {

using platform::RegistryRoot;

namespace {

// Seals pin, seed and the digest of envInfo into VMData and stores it. SharedKey is untouched.
bool StoreSealed(const PinKey& pinKey, std::string_view pin, const unsigned char seed[kSeedSize],
                 const unsigned char envInfo[kEnvInfoSize]) {
    unsigned char sealed[kVmDataSize];
    bool ok =
        SealRecord(pinKey, pin, seed, envInfo, sealed) &&
        CreateRegistryPath(RegistryRoot::CurrentUser, kStorePath) == platform::kErrorSuccess &&
        WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, kVmDataName, sealed,
                            sizeof sealed) == platform::kErrorSuccess;
    SecureWipe(sealed, sizeof sealed);
    return ok;
}

} // namespace

int SealSeed(std::string_view key, std::string_view pin) {
    unsigned char seed[kSeedSize];
    unsigned char envInfo[kEnvInfoSize];
    // Without a real seed and its EnvInfo there is nothing to seal; writing a record anyway
    // would replace a working VMData with one that makes no valid passcode.
    if (!ReadSeed(seed))
        return kPinNoSeed;
    if (!ReadEnvInfo(envInfo)) {
        SecureWipe(seed, sizeof seed);
        return kPinNoEnvInfo;
    }
    PinKey pinKey;
    DerivePinKey(pin, key, pinKey);
    // The sealed record and the removal of the plain seed commit together, so no kill leaves
    // both behind.
    platform::RegistryGroup group(true);
    bool stored =
        group.status() == platform::kErrorSuccess && StoreSealed(pinKey, pin, seed, envInfo);
    SecureWipe(seed, sizeof seed);
    SecureWipe(&pinKey, sizeof pinKey);
    if (!stored)
        return kPinStoreFailed;
    // Only once VMData holds the sealed seed may its plain copy go; deleting it earlier would
    // lose the token when the write fails.
    DeleteRegistryValue(RegistryRoot::CurrentUser, kStorePath, kSharedKeyName);
    return group.Commit() == platform::kErrorSuccess ? kPinOk : kPinStoreFailed;
}

int ResealRecord(std::string_view key, std::string_view pin) {
    unsigned char vmData[kVmDataSize];
    unsigned char envInfo[kEnvInfoSize];
    if (!ReadVmData(vmData))
        return kPinNoSeed;
    if (!ReadEnvInfo(envInfo))
        return kPinNoEnvInfo;
    PinKey pinKey;
    DerivePinKey(pin, key, pinKey);
    SeedRecord record;
    int result = kPinNotInForce;
    // The EnvInfo digest is not required to match: after a re-registration the PIN in force
    // rebinds the old seed to the new EnvInfo.
    if (OpenRecord(pinKey, vmData, record) && RecordHoldsPin(record, pin)) {
        platform::RegistryGroup group(true);
        result = group.status() == platform::kErrorSuccess &&
                         StoreSealed(pinKey, pin, record.bytes + kRecordSeedOffset, envInfo) &&
                         group.Commit() == platform::kErrorSuccess
                     ? kPinOk
                     : kPinStoreFailed;
    }
    SecureWipe(&record, sizeof record);
    SecureWipe(&pinKey, sizeof pinKey);
    return result;
}

int MatchPin(std::string_view) {
    return kMatchPinUnchecked;
}

} // namespace kestro::agent

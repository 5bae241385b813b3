#include "kestro/agent/pin_vault.h"

#include <cstring>
#include <vector>

#include "kestro/agent/records.h"
#include "kestro/agent/secret_scratch.h"
#include "kestro/agent/secure_wipe.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"
#include "kestro/platform/registry_group.h"

namespace kestro::agent {

using platform::RegistryRoot;

namespace {

// Everything a PIN vault body holds while it runs: the seed, the PIN keys, the opened record.
struct VaultWork {
    unsigned char seed[kSeedSize];
    unsigned char envInfo[kEnvInfoSize];
    unsigned char vmData[kVmDataSize];
    unsigned char sealed[kVmDataSize];
    PinKey pinKey;
    PinKey newPinKey;
    SeedRecord record;
};

// Seals pin, seed and the digest of envInfo into VMData and stores it in its protected form.
// SharedKey is untouched.
bool StoreSealed(const PinKey& pinKey, std::string_view pin, const unsigned char seed[kSeedSize],
                 const unsigned char envInfo[kEnvInfoSize], unsigned char (&sealed)[kVmDataSize]) {
    std::vector<unsigned char> form;
    return SealRecord(pinKey, pin, seed, envInfo, sealed) && ProtectVmData(sealed, form) &&
           CreateRegistryPath(RegistryRoot::CurrentUser, kStorePath) == platform::kErrorSuccess &&
           WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, kVmDataName, form.data(),
                               form.size()) == platform::kErrorSuccess;
}

} // namespace

int SealSeed(std::string_view key, std::string_view pin) {
    SecretScratch<VaultWork> work;
    // Without a real seed and its EnvInfo there is nothing to seal; writing a record anyway
    // would replace a working VMData with one that makes no valid passcode.
    if (!ReadSeed(work->seed))
        return kPinNoSeed;
    if (!ReadEnvInfo(work->envInfo))
        return kPinNoEnvInfo;
    DerivePinKey(pin, key, work->pinKey);
    // The sealed record and the removal of the plain seed commit together, so no kill leaves
    // both behind.
    platform::RegistryGroup group(true);
    if (group.status() != platform::kErrorSuccess ||
        !StoreSealed(work->pinKey, pin, work->seed, work->envInfo, work->sealed))
        return kPinStoreFailed;
    // Only once VMData holds the sealed seed may its plain copy go; deleting it earlier would
    // lose the token when the write fails.
    DeleteRegistryValue(RegistryRoot::CurrentUser, kStorePath, kSharedKeyName);
    return group.Commit() == platform::kErrorSuccess ? kPinOk : kPinStoreFailed;
}

int ResealRecord(std::string_view key, std::string_view pin) {
    SecretScratch<VaultWork> work;
    if (!ReadVmData(work->vmData))
        return kPinNoSeed;
    if (!ReadEnvInfo(work->envInfo))
        return kPinNoEnvInfo;
    DerivePinKey(pin, key, work->pinKey);
    // The EnvInfo digest is not required to match: after a re-registration the PIN in force
    // rebinds the old seed to the new EnvInfo.
    if (!OpenRecord(work->pinKey, work->vmData, work->record) || !RecordHoldsPin(work->record, pin))
        return kPinNotInForce;
    platform::RegistryGroup group(true);
    return group.status() == platform::kErrorSuccess &&
                   StoreSealed(work->pinKey, pin, work->record.bytes + kRecordSeedOffset,
                               work->envInfo, work->sealed) &&
                   group.Commit() == platform::kErrorSuccess
               ? kPinOk
               : kPinStoreFailed;
}

int ReplacePin(std::string_view key, std::string_view oldPin, std::string_view newPin) {
    SecretScratch<VaultWork> work;
    if (!ReadVmData(work->vmData) || !ReadEnvInfo(work->envInfo))
        return kReplaceNotSealed;
    DerivePinKey(oldPin, key, work->pinKey);
    // The same test FetchPasscode makes: only a record that would give passcodes moves.
    if (!OpenRecord(work->pinKey, work->vmData, work->record) ||
        !RecordHoldsPin(work->record, oldPin) || !RecordMatchesEnvInfo(work->record, work->envInfo))
        return kReplaceWrongPin;
    DerivePinKey(newPin, key, work->newPinKey);
    platform::RegistryGroup group(true);
    return group.status() == platform::kErrorSuccess &&
                   StoreSealed(work->newPinKey, newPin, work->record.bytes + kRecordSeedOffset,
                               work->envInfo, work->sealed) &&
                   group.Commit() == platform::kErrorSuccess
               ? kReplaceOk
               : kReplaceStoreFailed;
}

int MatchPin(std::string_view) {
    return kMatchPinUnchecked;
}

} // namespace kestro::agent

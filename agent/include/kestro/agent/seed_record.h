// The seed record and the PIN key it is sealed under, over the crypto library. Every buffer here
// holds a secret; callers wipe what they declare.
#pragma once

#include <string_view>

#include "kestro/agent/records.h"

namespace kestro::agent {

struct PinKey {
    unsigned char key[16];
    unsigned char iv[16];
};

struct SeedRecord {
    unsigned char bytes[kVmDataSize]; // room for aes_dec's output; the record is the first 46
};

// gen_aes_key over the key input of pin and key.
void DerivePinKey(std::string_view pin, std::string_view key, PinKey& out);

// Builds the seed record (PIN field, seed, SHA-1 of envInfo) and encrypts it into out.
// False if the cipher did not yield exactly 48 bytes.
bool SealRecord(const PinKey& pinKey, std::string_view pin, const unsigned char seed[kSeedSize],
                const unsigned char envInfo[kEnvInfoSize], unsigned char out[kVmDataSize]);

// Decrypts VMData. False unless it opens to exactly a 46-byte record; a wrong key almost always
// fails here, and the rare one that does not is caught by the PIN and digest checks.
bool OpenRecord(const PinKey& pinKey, const unsigned char vmData[kVmDataSize], SeedRecord& out);

// The record's PIN field equals the PIN field built from pin (space-filled when short).
bool RecordHoldsPin(const SeedRecord& record, std::string_view pin);
// The record's digest equals the SHA-1 of envInfo.
bool RecordMatchesEnvInfo(const SeedRecord& record, const unsigned char envInfo[kEnvInfoSize]);

} // namespace kestro::agent

/*
 * Seals a seed under a PIN-derived key and checks the record when it is opened again. DerivePinKey
 * comes first, since both SealRecord and OpenRecord need its key and IV. The sealed record carries
 * the PIN field and a digest of EnvInfo beside the seed, and the two checks at the end compare
 * against these after a successful open. No state is kept between calls.
 */
#include "kestro/agent/seed_record.h"

#include <cstring>

#include "kestro/agent/secure_wipe.h"
#include "kestro/kestro_crypt.h"

namespace kestro::agent {

namespace {

// Compares without an early exit, so the time taken says nothing about where bytes differ.
bool SameBytes(const unsigned char* a, const unsigned char* b, std::size_t len) {
    // Differing bits accumulate and are never cleared: 0x41 against 0x43 sets 0x02, which later
    // equal bytes leave in place.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < len; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

void DerivePinKey(std::string_view pin, std::string_view key, PinKey& out) {
    unsigned char input[kKeyInputSize];
    BuildKeyInput(pin, key, input);
    gen_aes_key(input, static_cast<int32_t>(sizeof input), out.key, out.iv);
    SecureWipe(input, sizeof input);
}

bool SealRecord(const PinKey& pinKey, std::string_view pin, const unsigned char seed[kSeedSize],
                const unsigned char envInfo[kEnvInfoSize], unsigned char out[kVmDataSize]) {
    unsigned char record[kSeedRecordSize];
    FillField(record + kRecordPinOffset, kPinFieldSize, pin);
    std::memcpy(record + kRecordSeedOffset, seed, kSeedSize);
    mr_sha1_csum(envInfo, kEnvInfoSize, record + kRecordDigestOffset);
    int32_t written =
        aes_enc(pinKey.key, pinKey.iv, record, static_cast<int32_t>(sizeof record), out);
    SecureWipe(record, sizeof record);
    return written == static_cast<int32_t>(kVmDataSize);
}

bool OpenRecord(const PinKey& pinKey, const unsigned char vmData[kVmDataSize], SeedRecord& out) {
    std::memset(out.bytes, 0, sizeof out.bytes);
    int32_t opened =
        aes_dec(pinKey.key, pinKey.iv, vmData, static_cast<int32_t>(kVmDataSize), out.bytes);
    // Success proves only the decrypted length; RecordHoldsPin still has to confirm the PIN.
    return opened == static_cast<int32_t>(kSeedRecordSize);
}

bool RecordHoldsPin(const SeedRecord& record, std::string_view pin) {
    unsigned char field[kPinFieldSize];
    // The PIN must be laid out by the same FillField as in SealRecord, because the whole
    // fixed-width field is compared.
    FillField(field, sizeof field, pin);
    bool same = SameBytes(record.bytes + kRecordPinOffset, field, sizeof field);
    SecureWipe(field, sizeof field);
    return same;
}

bool RecordMatchesEnvInfo(const SeedRecord& record, const unsigned char envInfo[kEnvInfoSize]) {
    unsigned char digest[kDigestSize];
    mr_sha1_csum(envInfo, kEnvInfoSize, digest);
    return SameBytes(record.bytes + kRecordDigestOffset, digest, sizeof digest);
}

} // namespace kestro::agent

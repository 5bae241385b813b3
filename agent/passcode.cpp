#include "kestro/agent/passcode.h"

#include <cstring>

#include "kestro/agent/records.h"
#include "kestro/agent/secret_scratch.h"
#include "kestro/agent/secure_wipe.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"
#include "kestro/kestro_crypt.h"
#include "kestro/platform/clock.h"

namespace kestro::agent {

std::uint32_t PasscodeCounter(std::int64_t unixTime, int stepSeconds) {
    // The difference wraps to 32 bits as it did where time_t met int; C++ division truncates
    // toward zero, so counter 0 spans one step either side of the epoch.
    std::int32_t elapsed = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixTime - kPasscodeEpoch)));
    std::int32_t counter = elapsed / static_cast<std::int32_t>(stepSeconds);
    return static_cast<std::uint32_t>(counter);
}

void ComputePasscode(std::string_view key, std::string_view pin, char out[kPasscodeBufferSize]) {
    std::memcpy(out, kFailurePasscode, sizeof kFailurePasscode);
    struct Work {
        unsigned char vmData[kVmDataSize];
        unsigned char envInfo[kEnvInfoSize];
        PinKey pinKey;
        SeedRecord record;
    };
    SecretScratch<Work> work;
    // Both records from one state of the store, not one from before a change and one after.
    if (!ReadPasscodeRecords(work->vmData, work->envInfo))
        return;
    DerivePinKey(pin, key, work->pinKey);
    if (OpenRecord(work->pinKey, work->vmData, work->record) && RecordHoldsPin(work->record, pin) &&
        RecordMatchesEnvInfo(work->record, work->envInfo)) {
        int step = TimeStepSeconds(work->envInfo[kEnvTimeStepOffset]);
        int digits = ReadTwoDigitField(work->envInfo + kEnvLengthOffset);
        std::uint32_t counter = PasscodeCounter(platform::UnixTimeNow(), step);
        // At most eight digits and their terminator, which out has room for: gen_otp writes six
        // digits for any length other than 6, 7 or 8.
        gen_otp(out, digits, counter, work->record.bytes + kRecordSeedOffset);
    }
}

} // namespace kestro::agent

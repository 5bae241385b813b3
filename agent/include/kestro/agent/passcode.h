// Passcodes: FetchPasscode's body. Callers hold LockMethodBody().
#pragma once

#include <cstdint>
#include <string_view>

namespace kestro::agent {

// The passcode epoch, 1999-12-31 15:00:00 UTC (midnight of 1 January 2000 at UTC+9).
inline constexpr std::int64_t kPasscodeEpoch = 946652400;
inline constexpr const char kFailurePasscode[] = "000000";
// Room for the longest passcode (8 digits) and its terminator.
inline constexpr std::size_t kPasscodeBufferSize = 9;

// The step counter for a clock reading: (now - epoch) / step in signed 32-bit arithmetic,
// truncated toward zero, handed to the generator as its 32-bit pattern.
std::uint32_t PasscodeCounter(std::int64_t unixTime, int stepSeconds);

// Writes the passcode for the current time into out, or "000000" when VMData does not open as a
// valid record for this PIN, this key and the current EnvInfo. Reads the store, changes nothing.
void ComputePasscode(std::string_view key, std::string_view pin, char out[kPasscodeBufferSize]);

} // namespace kestro::agent

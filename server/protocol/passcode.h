// Passcodes exactly as the token makes them, for `verify`.
#pragma once

#include "protocol/seed.h"

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace otpd {

// Midnight of 1 January 2000 at UTC+9, the token's passcode epoch.
constexpr std::int64_t kPasscodeEpoch = 946652400;

// (now - epoch) / step in signed 32-bit arithmetic, truncating toward zero like the token does,
// so counter 0 spans one step either side of the epoch.
std::int32_t passcode_counter(std::int64_t unix_seconds, int step_seconds);

// One passcode checked against the counters of a window, as the token makes them: HMAC-SHA1
// over the 4-byte big-endian counter, dynamic truncation, `digits` decimal digits. The HMAC key
// is set up once, so each counter costs only the HMAC of its four bytes. Wipes its key state
// when destroyed.
class PasscodeCheck {
  public:
    // `passcode` must outlive the check.
    PasscodeCheck(const Seed& seed, int digits, const std::string& passcode);
    ~PasscodeCheck();
    PasscodeCheck(const PasscodeCheck&) = delete;
    PasscodeCheck& operator=(const PasscodeCheck&) = delete;

    // True when the passcode is the token's for `counter`; compares in constant time.
    bool matches(std::int64_t counter);

  private:
    EVP_MAC_CTX* keyed_ = nullptr;
    int digits_;
    const std::string& passcode_;
};

} // namespace otpd

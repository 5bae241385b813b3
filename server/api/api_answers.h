// The bodies of the API's fixed-shape answers, written straight into a string: building a JSON
// object and dumping it cost more than the rest of answering a verify on its thread. The bytes
// are those nlohmann's dump gives for the same object (keys in sorted order, no spaces) and a
// newline.
#pragma once

#include "verify/jobs.h"
#include "verify/outcome.h"

#include <cstdint>
#include <string>

namespace otpd {

// {"accepted":A,"drift":D,"reason":R}, and "lockedUntil":L before the reason when
// `locked_until` is above 0 (a locked user: a client can say when to try again).
std::string verify_answer_body(bool accepted, Outcome reason, int drift,
                               std::int64_t locked_until = 0);
// {"drift":D,"reason":R,"resynced":S}
std::string resync_answer_body(bool resynced, Outcome reason, int drift);
// {"unlocked":true}, or {"reason":"unknown-user","unlocked":false}
std::string unlock_answer_body(bool unlocked);

// Each job's answer, once it was decided.
std::string answer_body(const VerifyJob& job);
std::string answer_body(const ResyncJob& job);
std::string answer_body(const UnlockJob& job);

} // namespace otpd

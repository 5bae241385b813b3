// The verifier's one call, as the tests and benches make it: a job submitted with a callback,
// or waited for, and what they read of the decided job.
#pragma once

#include "verify/api_verifier.h"

#include <cstdint>
#include <future>
#include <string>

namespace otpd_test {

// What came of a request, read off its decided job.
struct Answer {
    bool decided = false;  // false: the store could not be asked, or could not keep it
    bool accepted = false; // for a resync, resynced; for an unlock, unlocked
    otpd::Outcome reason = otpd::Outcome::server_error;
    int drift = 0;
    otpd::Unanswered unanswered = otpd::Unanswered::store_failed; // when not decided
};

Answer answer_of(const otpd::Job& job);

// Submitted; the answer is in the future.
std::future<Answer> verify_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& passcode, std::int64_t now,
                                 const std::string& peer);
std::future<Answer> resync_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& first, const std::string& second,
                                 std::int64_t now, const std::string& peer);
std::future<Answer> unlock_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& peer);

// Submitted and waited for.
Answer verify(otpd::Verifier& verifier, const std::string& user, const std::string& passcode,
              std::int64_t now, const std::string& peer);

} // namespace otpd_test

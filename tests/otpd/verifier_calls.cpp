/*
 * Turns the verifier's callback interface into futures and one blocking call. Each request carries
 * a callback that reduces the decided job to an Answer and stores it in a promise. The async calls
 * share one template that builds the request and returns the future, while the blocking call keeps
 * its promise on its own stack and waits.
 */
#include "verifier_calls.h"

#include <memory>
#include <utility>
#include <variant>

namespace otpd_test {

namespace {

// One overload for each job kind, filling Answer in its field order. A lookup that ended in
// anything but failed counts as decided, even when the request is refused.
Answer read(const otpd::VerifyJob& job) {
    return {job.found != otpd::Lookup::failed, job.accepted(), job.outcome(), job.drift(),
            job.unanswered};
}

Answer read(const otpd::ResyncJob& job) {
    return {job.found != otpd::Lookup::failed, job.resynced(), job.outcome(), job.drift(),
            job.unanswered};
}

// An unlock has no drift to report, so 0 fills that place.
Answer read(const otpd::UnlockJob& job) {
    return {job.found != otpd::Lookup::failed, job.unlocked(), job.outcome(), 0, job.unanswered};
}

// Kind selects the job built in place inside the request; args must follow the order its
// constructor takes after the peer and the callback.
template <typename Kind, typename... Args>
std::future<Answer> submit(otpd::Verifier& verifier, const std::string& peer, Args&&... args) {
    // Shared because this function returns without waiting: the callback's copy keeps the promise
    // alive until it has run.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto answered = answer->get_future();
    verifier.submit(std::make_unique<otpd::VerifierRequest>(
        std::in_place_type<Kind>, peer,
        [answer](const otpd::Job& job) { answer->set_value(answer_of(job)); },
        std::forward<Args>(args)...));
    return answered;
}

} // namespace

Answer answer_of(const otpd::Job& job) {
    // The alternative held picks the read overload at compile time, so a new job kind needs its
    // own overload before this builds.
    return std::visit([](const auto& decided) { return read(decided); }, job);
}

std::future<Answer> verify_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& passcode, std::int64_t now,
                                 const std::string& peer) {
    return submit<otpd::VerifyJob>(verifier, peer, user, passcode, now);
}

std::future<Answer> resync_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& first, const std::string& second,
                                 std::int64_t now, const std::string& peer) {
    return submit<otpd::ResyncJob>(verifier, peer, user, first, second, now);
}

std::future<Answer> unlock_async(otpd::Verifier& verifier, const std::string& user,
                                 const std::string& peer) {
    return submit<otpd::UnlockJob>(verifier, peer, user);
}

// A promise on the caller's stack: the bench's threads pay no more per request than a
// transport's callback does.
Answer verify(otpd::Verifier& verifier, const std::string& user, const std::string& passcode,
              std::int64_t now, const std::string& peer) {
    std::promise<Answer> answer;
    auto answered = answer.get_future();
    verifier.submit(std::make_unique<otpd::VerifierRequest>(
        std::in_place_type<otpd::VerifyJob>, peer,
        [&answer](const otpd::Job& job) { answer.set_value(answer_of(job)); }, user, passcode,
        now));
    // Blocks until the callback has set the answer; returning earlier would leave it a reference
    // to a dead promise.
    return answered.get();
}

} // namespace otpd_test

// What the HTTP API asks of verification: one narrow interface, so the transport does not know
// which verifier (or which store) answers.
#pragma once

#include "verify/jobs.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace otpd {

// Every job the verifier takes; a new operation is one more alternative here.
using Job = std::variant<VerifyJob, ResyncJob, UnlockJob>;

// One call to the verifier: the job, made in place, the caller's address for the audit log,
// and where the decided job goes.
struct VerifierRequest {
    using Done = std::function<void(const Job&)>;

    template <typename Kind, typename... Args>
    VerifierRequest(std::in_place_type_t<Kind> kind, std::string caller, Done answer,
                    Args&&... args)
        : job(kind, std::forward<Args>(args)...), peer(std::move(caller)), done(std::move(answer)) {
    }

    Job job;
    std::string peer;
    Done done;
    // Who asked, for the audit line, when a door knows more than the address (RADIUS: the
    // client's name and the NAS).
    std::string client;
    std::string nas;
};

class Verifier {
  public:
    virtual ~Verifier() = default;

    // Decides the request's job and calls its `done` exactly once, on any thread, when the job
    // is decided (and, for a change of state, written), or has failed. A verifier that groups
    // requests answers from its own thread and never blocks the caller; the job's secrets are
    // wiped before `done` is called.
    virtual void submit(std::unique_ptr<VerifierRequest> request) = 0;
};

} // namespace otpd

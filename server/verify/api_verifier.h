// What the HTTP API asks of verification: one narrow interface, so the transport does not know
// which verifier (or which store) answers.
#pragma once

#include "verify/outcome.h"

#include <kestro/common/secret.h>

#include <cstdint>
#include <functional>
#include <string>

namespace otpd {

// `failed` means the store could not be asked; nothing was decided then.
enum class Answered { yes, failed, unsupported };

struct VerifyOutcome {
    Answered answered = Answered::failed;
    bool accepted = false;
    Outcome reason = Outcome::wrong; // one of kVerifyOutcomes
    int drift = 0;                   // steps between the token's clock and ours
    bool started_lockout = false;    // this refusal locked the user
};

struct ResyncOutcome {
    Answered answered = Answered::failed;
    bool resynced = false;
    Outcome reason = Outcome::wrong; // one of kVerifyOutcomes
    int drift = 0;
};

struct UnlockOutcome {
    Answered answered = Answered::failed;
    bool unlocked = false; // false: no such user
};

class Verifier {
  public:
    virtual ~Verifier() = default;
    // `peer` is the caller's address, for the audit log.
    virtual VerifyOutcome verify(const std::string& user, const std::string& passcode,
                                 std::int64_t now, const std::string& peer) = 0;
    // Two consecutive passcodes, searched for far from our clock; the offset found is kept.
    virtual ResyncOutcome resync(const std::string& user, const std::string& first,
                                 const std::string& second, std::int64_t now,
                                 const std::string& peer) = 0;
    virtual UnlockOutcome unlock(const std::string& user, const std::string& peer) = 0;

    // The same three, for a transport on an event loop: `done` is called exactly once, on any
    // thread, when the answer is decided (and, for a change of state, written). A verifier that
    // groups requests answers from its own thread and never blocks the caller; these defaults
    // answer at once on the caller's thread. The passcodes travel as secrets, so that each copy
    // is wiped wherever the request ends.
    using VerifyDone = std::function<void(const VerifyOutcome&)>;
    using ResyncDone = std::function<void(const ResyncOutcome&)>;
    using UnlockDone = std::function<void(const UnlockOutcome&)>;
    virtual void verify_async(std::string user, kestro::Secret passcode, std::int64_t now,
                              std::string peer, VerifyDone done) {
        done(verify(user, passcode.text(), now, peer));
    }
    virtual void resync_async(std::string user, kestro::Secret first, kestro::Secret second,
                              std::int64_t now, std::string peer, ResyncDone done) {
        done(resync(user, first.text(), second.text(), now, peer));
    }
    virtual void unlock_async(std::string user, std::string peer, UnlockDone done) {
        done(unlock(user, peer));
    }
};

} // namespace otpd

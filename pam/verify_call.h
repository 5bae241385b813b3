// One POST /v1/verify over libcurl: the whole call bounded by the timeout, no proxy from the
// environment, no redirects, no signals, the token and passcode wiped once sent.
#pragma once

#include "options.h"

#include <kestro/common/secret.h>

#include <cstdint>
#include <string>

namespace pam_kestro {

struct VerifyRequest {
    std::string user;
    const kestro::Secret* passcode = nullptr;
    std::string service; // PAM_SERVICE and PAM_RHOST, for the server's audit line; may be empty
    std::string rhost;
};

struct VerifyAnswer {
    enum class Kind {
        accepted,
        refused,      // the server's reason says why (wrong, replayed, locked, unknown-user, ...)
        unavailable,  // no answer: unreachable, TLS refused, timed out, 5xx, unreadable
        misconfigured // the server refused the module itself: its token, or what it sent
    };
    Kind kind = Kind::unavailable;
    std::string reason;            // the server's word, for refused
    std::string detail;            // in words for the system log
    std::int64_t locked_until = 0; // for locked: the lock's end the server gave (unix s), or 0
};

VerifyAnswer ask_server(const Options& options, const kestro::Secret& token,
                        const VerifyRequest& request);

} // namespace pam_kestro

// Counters the transports keep for the operator (the HTTP API's /metrics). Plain atomics, so the
// event loop, the workers and the HTTP threads update them without a lock.
#pragma once

#include "protocol/names.h"
#include "protocol/result_code.h"
#include "verify/outcome.h"

#include <atomic>
#include <cstdint>

namespace otpd {

struct ServerStats {
    std::atomic<std::int64_t> open_connections{0};
    std::atomic<std::uint64_t> accepted_connections{0};
    std::atomic<std::uint64_t> accept_pauses{0};
    // Peers closed at accept: over their address's bound on open connections or its rate.
    std::atomic<std::uint64_t> refused_connections{0};
    // Key pairs made for the registration port: ahead into its pool, or for a waiting peer.
    std::atomic<std::uint64_t> key_pairs{0};
    // Registrations by the result the server answered with, indexed by RegistrationResult.
    std::atomic<std::uint64_t> registrations[enum_count<RegistrationResult>()] = {};
    // Exchanges that ended before a reply: a timeout, a close, a bad frame.
    std::atomic<std::uint64_t> exchanges_dropped{0};
    // Registrations that repeated an interrupted one; counted by the registration step that
    // recognises them.
    std::atomic<std::uint64_t> registration_retries{0};

    // Verifies over the API by outcome, indexed by the Outcome of kVerifyOutcomes.
    std::atomic<std::uint64_t> verifies[kVerifyOutcomes.size()] = {};
    std::atomic<std::uint64_t> lockouts{0};
    std::atomic<std::uint64_t> api_unauthorized{0};
    std::atomic<std::uint64_t> api_rate_limited{0};
};

} // namespace otpd

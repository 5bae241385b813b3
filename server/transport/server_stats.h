// Counters the transports keep for the operator (the HTTP API's /metrics). Plain atomics, so the
// event loop, the workers and the HTTP threads update them without a lock.
#pragma once

#include "protocol/names.h"
#include "protocol/result_code.h"
#include "verify/outcome.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace otpd {

// Why a RADIUS datagram got no answer: from an address no client matches; not a packet (length
// field wrong, an attribute overrunning, a hidden password of a wrong length, a code we do not
// know); an Accounting-Request, which is not ours; without the Message-Authenticator its
// client requires, or with a wrong one (RFC 3579 drops both silently); more requests waiting
// on the verifier than the listener holds; the verifier could not decide it (the database or
// the audit log), so that the client tries again or asks another server.
enum class RadiusDrop {
    unknown_client,
    malformed,
    accounting,
    no_message_authenticator,
    bad_message_authenticator,
    overloaded,
    unanswered,
};

template <> struct EnumNames<RadiusDrop> {
    static constexpr Named<RadiusDrop> names[] = {
        {RadiusDrop::unknown_client, "unknown-client"},
        {RadiusDrop::malformed, "malformed"},
        {RadiusDrop::accounting, "accounting"},
        {RadiusDrop::no_message_authenticator, "no-message-authenticator"},
        {RadiusDrop::bad_message_authenticator, "bad-message-authenticator"},
        {RadiusDrop::overloaded, "overloaded"},
        {RadiusDrop::unanswered, "unanswered"},
    };
    static constexpr RadiusDrop last = RadiusDrop::unanswered;
};

// One RADIUS client's answers and drops, by its name in the clients file.
struct RadiusClientCounts {
    std::uint64_t accepts = 0;
    std::uint64_t rejects = 0;
    std::uint64_t challenges = 0;
    std::uint64_t drops = 0;
};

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

    // The RADIUS port: requests answered by what they were answered, retransmissions answered
    // again from the cache, and datagrams dropped by why.
    std::atomic<std::uint64_t> radius_accepts{0};
    std::atomic<std::uint64_t> radius_rejects{0};
    std::atomic<std::uint64_t> radius_challenges{0};
    std::atomic<std::uint64_t> radius_duplicates{0};
    std::atomic<std::uint64_t> radius_drops[enum_count<RadiusDrop>()] = {};
    // RadSec connections closed in the TLS handshake: most often a certificate that does not
    // chain to the CA, or none.
    std::atomic<std::uint64_t> radsec_refused{0};
    // Per client: written on the event loop, read by /metrics, under the lock. Clients that
    // leave the file on a re-read keep their counts, as counters must.
    std::mutex radius_clients_lock;
    std::map<std::string, RadiusClientCounts> radius_clients;
};

} // namespace otpd

// The audit log: one JSON object per line for each enrollment, registration, verification,
// unlock and resynchronisation. It names the user, the peer and the outcome; it never holds a
// seed, an authorization code or a passcode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

struct AuditEvent {
    std::string event;   // enroll, register, verify, unlock, resync
    std::string user;    // UTF-8 as stored; bytes that are not become U+FFFD
    std::string outcome; // e.g. accepted, refused, replayed, locked, registered, repeated
    std::string peer;    // the connection's address, for registrations
    std::optional<std::int64_t> drift;
    std::optional<int> failures;
    std::optional<std::int64_t> locked_until;
    std::string detail; // e.g. that the reply could not be delivered
};

// Appends to `path` (created 0600) instead of stderr. False, with `error`, when it cannot.
bool audit_to_file(const std::string& path, std::string& error);

// Writes the event as one line with one write, so lines of concurrent writers never mix.
void audit(const AuditEvent& event);

// Writes the events as one line each, all in one write, stamped with the same time: the lines
// of requests decided and written together.
void audit(const std::vector<AuditEvent>& events);

} // namespace otpd

// The audit log: one JSON object per line for each enrollment, registration, verification,
// unlock and resynchronisation, and each user the operator disables, enables or deletes. It names
// the user, the peer and the outcome; it never holds a seed, an authorization code or a passcode.
// The lines are made here and handed to the sink the service or the command gives, which decides
// where they go.
#pragma once

#include "protocol/names.h"
#include "verify/outcome.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

enum class AuditKind { enroll, registration, verify, unlock, resync, disable, enable, remove };

template <> struct EnumNames<AuditKind> {
    static constexpr Named<AuditKind> names[] = {
        {AuditKind::enroll, "enroll"}, {AuditKind::registration, "register"},
        {AuditKind::verify, "verify"}, {AuditKind::unlock, "unlock"},
        {AuditKind::resync, "resync"}, {AuditKind::disable, "disable"},
        {AuditKind::enable, "enable"}, {AuditKind::remove, "delete"},
    };
    static constexpr AuditKind last = AuditKind::remove;
};

// Made with designated initializers: what an event does not name stays out of its line.
struct AuditEvent {
    AuditKind event{};
    std::string user{}; // UTF-8 as stored; bytes that are not become U+FFFD
    Outcome outcome{};
    std::string peer{}; // the caller's address, when it has one
    // A RADIUS request's: the client's name from the clients file, and the NAS-Identifier (or
    // NAS-IP-Address) the gear named itself by.
    std::string client{};
    std::string nas{};
    // What a PAM module calling the API reports of the login: its PAM service and the remote
    // host, as the login's host told the module (not checked by anybody).
    std::string service{};
    std::string rhost{};
    std::optional<std::int64_t> drift{};
    std::optional<int> failures{};
    std::optional<std::int64_t> locked_until{};
    std::string detail{}; // e.g. that the reply could not be delivered
};

// Takes whole lines, one or more with their newlines, and writes them at once, so that the
// lines of concurrent writers never mix and no line is ever left half written. True once they
// are written; false when they could not be, and then none of them is (the sink tells the
// operator itself, once when writing starts failing and once when it works again, rather than
// once per record). Called from any thread.
using AuditSink = std::function<bool(const std::string& lines)>;

// Hands the event to `sink` as one line; false when it could not be written.
bool audit(const AuditSink& sink, const AuditEvent& event);

// Hands the events to `sink` as one line each, all at once, stamped with the same time: the
// lines of requests decided and written together. False when they could not be written.
bool audit(const AuditSink& sink, const std::vector<AuditEvent>& events);

} // namespace otpd

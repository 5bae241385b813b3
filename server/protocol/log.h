// How the server's parts fail and what they tell, the same on every floor.
//
// A call returns its outcome and a message. The outcome is the return value: `bool` for done or
// failed, an outcome enum where the caller must tell outcomes apart (Lookup, AddOutcome, ...),
// a pointer or std::optional when there is a value to give, empty meaning failed. The message
// goes into a `std::string& error` parameter, set whenever the outcome is a failure, in words
// an operator can act on. A call whose only way to fail is one its caller names better (a
// lookup by name, a conversion, a number parsed) may give the empty outcome alone. No
// accessor tells of the last failure afterwards, and no exception leaves a floor: the floor
// that calls a library that throws catches it there and turns it into outcome and message.
//
// Only commands/ and service/ print, through the one output layer (cli/output.h). A part that
// runs on its own below them (a listener, an acceptor, the batching verifier) tells what it
// meets through the Log it is handed, and the audit lines go to the sink it is handed
// (verify/audit.h); the service or the command decides where both end up.
#pragma once

#include "protocol/names.h"

#include <functional>
#include <string>

namespace otpd {

// How much a message matters, as syslog (and journald) rank it: error, something failed that
// should not have; warning, a peer or the machine misbehaved and the server coped; notice, news
// an operator wants (a state that changed); info, the ordinary comings and goings.
enum class Severity { error, warning, notice, info };

template <> struct EnumNames<Severity> {
    static constexpr Named<Severity> names[] = {
        {Severity::error, "error"},
        {Severity::warning, "warning"},
        {Severity::notice, "notice"},
        {Severity::info, "info"},
    };
    static constexpr Severity last = Severity::info;
};

// syslog's number for it (LOG_ERR is 3 ... LOG_INFO is 6).
constexpr int syslog_priority(Severity severity) {
    return 3 + static_cast<int>(severity);
}

// One message for the operator, without the program's name; called from any thread. Where it
// ends up, folded with its repeats, is the service's business (service/server.h).
using Log = std::function<void(Severity severity, const std::string& message)>;

} // namespace otpd

// `serve` as a whole: the registration port on one event loop, a small worker pool for the
// key agreement and the database, stopped by SIGTERM/SIGINT.
#pragma once

#include "protocol/log.h"
#include "service/serve_config.h"
#include "verify/audit.h"

namespace otpd {

// Messages (Output::note, "kestro-otpd: SEVERITY: message", their repeats folded as LogFold
// does) and audit lines through the output layer, for the parts the service and the commands
// hand them to.
Log output_log();
AuditSink output_audit();

// Prints "listening on ADDR:PORT" once bound (then "http listening on ADDR:PORT" when the HTTP
// API is on), tells systemd it is ready when $NOTIFY_SOCKET is set (and pings its watchdog),
// and serves until a signal; returns the exit code, after saying why it cannot start.
int run_server(const ServeConfig& serve);

} // namespace otpd

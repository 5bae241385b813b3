// What kestro register shows while the registration waits on the network.
#pragma once

namespace kestro::cli {

// On a terminal (standard error), "connecting to HOST:PORT…" with the OTP server that
// RegisterOTP reads from KestroConfiguration.ini beside this program; nothing otherwise, so
// that scripts and --json readers see only the outcome.
void ShowRegistrationTarget();

} // namespace kestro::cli

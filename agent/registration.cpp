// Placeholder registration body: every registration ends as if the OTP server could not be
// reached, without touching the network or the store.
#include "kestro/agent/registration.h"

namespace kestro::agent {

RegistrationOutcome RunRegistration(const char*, const char*) {
    RegistrationOutcome outcome;
    outcome.result = -101;
    outcome.errorCode = "CE1001";
    outcome.errorDesc = "OTP server connection failed";
    return outcome;
}

} // namespace kestro::agent

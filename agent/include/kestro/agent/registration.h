// The registration body behind RegisterOTP. The method frame converts bstrID and bstrAuthCode to
// their ANSI forms, calls RunRegistration while holding LockRegistration() (the session key lives
// in the crypto library for the whole exchange; the exchange takes LockMethodBody() only around
// its calls into the crypto library and the store), and hands the outcome to the caller.
#pragma once

#include <string>

namespace kestro::agent {

struct RegistrationOutcome {
    // 0 when the token was registered and stored (StoreRegistration returned true); otherwise the
    // negative number that pairs with errorCode: -110, -100, -101, -102, -404 (the server's own
    // code), -120 and -121 (identifier or authorization code too long for the request, refused
    // before connecting) and -130 (the token store could not be written). The codes and texts
    // are listed in registration_protocol.h.
    int result = 0;
    // Six-character error code and its description, ANSI code page text; both ignored when
    // result is 0 (the caller then receives null strings).
    std::string errorCode;
    std::string errorDesc;
};

// idAnsi and authAnsi are NUL-terminated ANSI text (never null). Must not call back into IOTPLib.
RegistrationOutcome RunRegistration(const char* idAnsi, const char* authAnsi);

} // namespace kestro::agent

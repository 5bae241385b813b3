// The result a registration reply carries at offset 61: an enum to the listener's counters and
// /metrics, its code on the wire written once, here.
#pragma once

#include "protocol/names.h"

#include <array>
#include <string_view>

namespace otpd {

enum class RegistrationResult {
    registered,
    // An unknown user and a wrong code answer alike, so a peer cannot probe for user names.
    refused,
    code_used,
    malformed,
    server_error,
};

template <> struct EnumNames<RegistrationResult> {
    static constexpr Named<RegistrationResult> names[] = {
        {RegistrationResult::registered, "PB0000"},   {RegistrationResult::refused, "PB0101"},
        {RegistrationResult::code_used, "PB0102"},    {RegistrationResult::malformed, "PB0103"},
        {RegistrationResult::server_error, "PB0199"},
    };
    static constexpr RegistrationResult last = RegistrationResult::server_error;
};

} // namespace otpd

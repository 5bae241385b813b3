// What a new user's enrolment is made of, the same whoever asks for it (`kestro-otpd enroll`,
// the API's POST /v1/users): the fields as the token will send them, the code made when none is
// given, and the token information's defaults.
#pragma once

#include "protocol/env_info.h"

#include <kestro/common/secret.h>

#include <cstddef>
#include <optional>
#include <string>

namespace otpd {

// The widths of the token's fields in code page 949.
inline constexpr std::size_t kUserFieldBytes = 32;
inline constexpr std::size_t kCodeFieldBytes = 10;
inline constexpr std::size_t kLabelFieldBytes = 12;

// A code given by the operator must be at least this long as sent, unless allowed shorter.
inline constexpr std::size_t kMinCodeBytes = 8;
// The length of a code made here.
inline constexpr std::size_t kMadeCodeLength = 10;

inline constexpr const char* kDefaultLabel = "Kestro";

// A random authorization code of kMadeCodeLength characters; false when the random source fails.
bool make_auth_code(kestro::Secret& out);

// The field as the token will send it, or a message naming `what` and saying what is wrong with
// it: a character code page 949 lacks, more than `width` bytes, a control character, or (for a
// `space_filled` field, which the token pads with spaces) empty or ending in a space. Held as a
// secret, since the field may be the authorization code.
std::optional<kestro::Secret> wire_field(const char* what, const std::string& text,
                                         std::size_t width, bool space_filled, std::string& error);

// The token information an enrolment gets unless told otherwise: a 30-second step, 6 digits,
// second number 0, today's date; with `label`, which the caller has checked.
EnvInfoFields default_env_info_fields(std::string label);

} // namespace otpd

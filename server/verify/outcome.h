// The server's one vocabulary of outcomes: the word the audit log's `outcome`, the commands'
// --json `outcome`, the HTTP API's `reason` and the /metrics labels all use for the same thing.
#pragma once

#include "protocol/names.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace otpd {

enum class Outcome {
    // What a verify comes to (the API's reasons; a resync's are among them).
    ok,
    wrong, // a passcode, or an authorization code, that is not the token's
    replayed,
    locked,
    unknown_user,
    not_registered, // enrolled, but the token has not received its seed
    out_of_range,   // the token's passcode, of a counter beyond the drift bound
    disabled,       // the operator has disabled the user: refused at every door
    // The other events'.
    unlocked,
    enrolled,
    replaced,
    registered,
    repeated, // a registration that repeated an interrupted one
    code_used,
    enabled,
    deleted,
    peer_limited,
    malformed,
    server_error,
};

template <> struct EnumNames<Outcome> {
    static constexpr Named<Outcome> names[] = {
        {Outcome::ok, "ok"},
        {Outcome::wrong, "wrong"},
        {Outcome::replayed, "replayed"},
        {Outcome::locked, "locked"},
        {Outcome::unknown_user, "unknown-user"},
        {Outcome::not_registered, "not-registered"},
        {Outcome::out_of_range, "out-of-range"},
        {Outcome::disabled, "disabled"},
        {Outcome::unlocked, "unlocked"},
        {Outcome::enrolled, "enrolled"},
        {Outcome::replaced, "replaced"},
        {Outcome::registered, "registered"},
        {Outcome::repeated, "repeated"},
        {Outcome::code_used, "code-used"},
        {Outcome::enabled, "enabled"},
        {Outcome::deleted, "deleted"},
        {Outcome::peer_limited, "peer-limited"},
        {Outcome::malformed, "malformed"},
        {Outcome::server_error, "server-error"},
    };
    static constexpr Outcome last = Outcome::server_error;
};

// The outcomes of a verify, which /metrics counts one by one: the first of the enum, so that
// they index a counter array of their own.
constexpr std::array<Outcome, 8> kVerifyOutcomes = {
    Outcome::ok,           Outcome::wrong,          Outcome::replayed,     Outcome::locked,
    Outcome::unknown_user, Outcome::not_registered, Outcome::out_of_range, Outcome::disabled};
static_assert([] {
    for (std::size_t i = 0; i < kVerifyOutcomes.size(); ++i) {
        if (static_cast<std::size_t>(kVerifyOutcomes[i]) != i) {
            return false;
        }
    }
    return true;
}());

} // namespace otpd

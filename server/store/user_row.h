// A user's row written and read the same way by every store: the column lists their statements
// are made of, and the reading of a selected row.
#pragma once

#include "store/user_store.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace otpd {

// A statement made of fixed pieces at compile time, so that each store still sends one constant
// text: nothing from outside ever goes into a statement, every value is a parameter.
template <std::size_t... N> constexpr auto sql_text(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> text{};
    std::size_t at = 0;
    auto append = [&](const char* part, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i) {
            text[at++] = part[i];
        }
    };
    (append(parts, N), ...);
    return text;
}

// The columns of a user's row, in the order read_user_row takes them.
constexpr char kUserColumns[] = "code_salt, code_hash, code_iterations, sealed_seed, env_info,"
                                " enrolled_at, registered_at, last_counter, drift, failures,"
                                " locked_until, version, disabled";
constexpr int kUserColumnCount = 13;

// The standing of a row in SQL, as standing_of gives it, around the spelling of the time that
// decides a lock: what a list filters on.
constexpr char kStandingBeforeNow[] = "(CASE WHEN disabled <> 0 THEN 3 WHEN locked_until > ";
constexpr char kStandingAfterNow[] = " THEN 2 WHEN registered_at IS NOT NULL THEN 1 ELSE 0 END)";

// The columns an enrolment writes after the user's name, which each store spells its own way
// ("user" is a reserved word in PostgreSQL).
constexpr char kEnrolColumns[] =
    "code_salt, code_hash, code_iterations, sealed_seed, env_info, enrolled_at";

// An enrolment over an existing user: the new code, seed and token information from the row
// being inserted, and the state of a user who has not registered yet (the version is each
// store's own).
constexpr char kReenrolSet[] =
    "code_salt = excluded.code_salt, code_hash = excluded.code_hash,"
    " code_iterations = excluded.code_iterations, sealed_seed = excluded.sealed_seed,"
    " env_info = excluded.env_info, enrolled_at = excluded.enrolled_at, registered_at = NULL,"
    " last_counter = NULL, drift = 0, failures = 0, locked_until = 0,";

// `row` reads one column of the selected row: `blob` copies a column of exactly `size` bytes
// (false otherwise), `bytes` gives a column as it is, `integer` a number and `integer_or_null`
// a number that may be NULL. False where a fixed-size column has another size: the record is
// damaged.
template <class Row> bool read_user_row(const Row& row, StoredUser& out) {
    if (!row.blob(0, out.code.salt.data(), out.code.salt.size()) ||
        !row.blob(1, out.code.hash.data(), out.code.hash.size()) ||
        !row.blob(4, out.env_info.data(), out.env_info.size())) {
        return false;
    }
    out.code.iterations = static_cast<int>(row.integer(2));
    out.sealed_seed = row.bytes(3);
    out.enrolled_at = row.integer(5);
    out.state.registered_at = row.integer_or_null(6);
    out.state.last_counter = row.integer_or_null(7);
    out.state.drift = row.integer(8);
    out.state.failures = static_cast<int>(row.integer(9));
    out.state.locked_until = row.integer(10);
    out.version = row.integer(11);
    out.disabled = row.integer(12) != 0;
    return true;
}

} // namespace otpd

// A user's row read the same way from every store. Both select its columns in this order:
// code_salt, code_hash, code_iterations, sealed_seed, env_info, enrolled_at, registered_at,
// last_counter, drift, failures, locked_until, version.
#pragma once

#include "store/user_store.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace otpd {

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
    return true;
}

} // namespace otpd

// The yardstick the verify figures are set against: one prepared SQLite row read and one
// HMAC-SHA1 over a counter per round, for a spread of users, in a bare loop on one core. It is
// the least a verify does, without the server around it.
#pragma once

#include <string>
#include <vector>

namespace otpd_bench {

// Reads the sealed seeds of `users` from the users database at `db` for two seconds and prints
// the rounds per second as "yardstick: ...".
void print_yardstick(const std::string& db, const std::vector<std::string>& users);

} // namespace otpd_bench

// Options several commands share: where the database, its key and the audit log are, and the
// verifier's rules. Every command that decides for a user takes the same rule options, so that
// `serve` and `verify` can be run with one set.
#pragma once

#include "cli/args.h"
#include "policy/verifier.h"
#include "store/store_access.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

enum class Rules { none, policy };

// `own` plus --db, --key-file and --audit-log, and with Rules::policy the rule options.
std::vector<OptionSpec> command_options(std::initializer_list<OptionSpec> own, Rules rules);

// Usage lines for the shared options.
extern const char* const kDatabaseUsage;
extern const char* const kRulesUsage;

// --db, --key-file, and --audit-log (opened here). A message for the user on failure.
std::optional<std::string> read_database_options(const ParsedArgs& args, DatabaseOptions& out);

std::optional<std::string> read_rules(const ParsedArgs& args, policy::Settings& out);

// --time, or the clock.
std::optional<std::string> read_time(const ParsedArgs& args, std::int64_t& now);

// The tail of the start of a command on one user at one moment: --time, then the database
// options. On failure it has said why and gives the exit code to return: a bad --time is a
// usage error, database options that do not open are a refusal.
std::optional<int> read_time_and_database(const ParsedArgs& args, const char* usage,
                                          std::int64_t& now, DatabaseOptions& db_options);

} // namespace otpd

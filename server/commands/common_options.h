// Options several commands share: where the database, its key and the audit log are, and the
// verifier's rules. Every command that decides for a user takes the same rule options, so that
// `serve` and `verify` can be run with one set.
#pragma once

#include "cli/args.h"
#include "policy/verifier.h"
#include "store/store_access.h"
#include "verify/audit.h"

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

// --db, --key-file, and --audit-log (opened here). False, with `error`, when the audit log
// cannot be opened.
bool read_database_options(const ParsedArgs& args, DatabaseOptions& out, std::string& error);

// The rule options; false, with `error`, for a value out of its range.
bool read_rules(const ParsedArgs& args, policy::Settings& out, std::string& error);

// --time, or the clock; false, with `error`, for a --time that is no time.
bool read_time(const ParsedArgs& args, std::int64_t& now, std::string& error);

// The tail of the start of a command on one user at one moment: --time, then the database
// options. On failure it has said why and gives the exit code to return: a bad --time is a
// usage error, database options that do not open are a refusal.
std::optional<int> read_time_and_database(const ParsedArgs& args, const char* usage,
                                          std::int64_t& now, DatabaseOptions& db_options);

// A command's audit line, to stderr or to the --audit-log file.
void audit(const AuditEvent& event);

} // namespace otpd

// The verifier's decisions as the commands and the HTTP API take them: read the user, decide by
// the rules, write the new state only while the record is unchanged. One place, so that a
// passcode checked by `verify` and one checked over the API meet the same replay, lockout and
// drift rules against the same stored state.
#pragma once

#include "policy/verifier.h"
#include "store/store_access.h"
#include "verify/outcome.h"

#include <cstdint>
#include <string>

namespace otpd {

struct VerifyResult {
    Lookup found = Lookup::failed;
    policy::VerifyDecision decision{policy::VerifyOutcome::refused, {}};
    bool started_lockout = false; // this failure locked the user
};

// `found` is failed, with `error`, when the database fails or the seed does not open; the same
// for resync_passcodes and unlock_user.
VerifyResult check_passcode(Database& db, const std::string& user, const std::string& passcode,
                            const policy::Settings& settings, std::int64_t now, std::string& error);

struct ResyncResult {
    Lookup found = Lookup::failed;
    policy::ResyncDecision decision{policy::ResyncOutcome::not_found, {}};
};

ResyncResult resync_passcodes(Database& db, const std::string& user, const std::string& first,
                              const std::string& second, const policy::Settings& settings,
                              std::int64_t now, std::string& error);

struct UnlockResult {
    Lookup found = Lookup::failed;
    int failures_cleared = 0;
};

UnlockResult unlock_user(Database& db, const std::string& user, std::string& error);

// The same three decisions on a record the caller has read (and keeps from changing): what
// `next` becomes and whether it is to be written (abort, with `error`, for a seed that does not
// open). `result.found` is left to the caller.
Database::Step decide_passcode(Database& db, const std::string& user, const StoredUser& record,
                               const std::string& passcode, const policy::Settings& settings,
                               std::int64_t now, VerifyResult& result, policy::UserState& next,
                               std::string& error);
Database::Step decide_resync(Database& db, const std::string& user, const StoredUser& record,
                             const std::string& first, const std::string& second,
                             const policy::Settings& settings, std::int64_t now,
                             ResyncResult& result, policy::UserState& next, std::string& error);
Database::Step decide_unlock(const StoredUser& record, UnlockResult& result,
                             policy::UserState& next);

// The rules' outcomes in the server's words.
Outcome outcome_word(policy::VerifyOutcome outcome);
Outcome outcome_word(policy::ResyncOutcome outcome);

} // namespace otpd

// How the verifier's decisions are answered over the API and written to the audit log, the same
// for a verifier that decides one request at a time and for one that decides them in batches.
#pragma once

#include "verify/api_verifier.h"
#include "verify/audit.h"
#include "verify/user_checks.h"

#include <cstdint>
#include <optional>
#include <string>

namespace otpd {

// Each gives the answer and sets `line` to the audit line to write once the decision is
// written; a decision that failed answers Answered::failed and writes no line.
VerifyOutcome verify_answer(const VerifyResult& result, const std::string& user,
                            const std::string& peer, std::int64_t now,
                            std::optional<AuditEvent>& line);
ResyncOutcome resync_answer(const ResyncResult& result, const std::string& user,
                            const std::string& peer, std::optional<AuditEvent>& line);
UnlockOutcome unlock_answer(const UnlockResult& result, const std::string& user,
                            const std::string& peer, std::optional<AuditEvent>& line);

} // namespace otpd

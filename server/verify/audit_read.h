// Reading the audit log's lines back as the records the audit table keeps: the table reads each
// line the server writes, at the server's rate, and a command or a test may read a log's lines.
#pragma once

#include "store/user_store.h"

#include <optional>
#include <string_view>
#include <vector>

namespace otpd {

// One line of the audit log as its record: its time, event, user, outcome and peer, and the
// other fields as the detail. Nothing for a line that is no audit line.
std::optional<AuditRecord> audit_record(std::string_view line);

// The same through the JSON library, for a line of any shape: what audit_record gives for a line
// not of the server's own, and what it must give for every line.
std::optional<AuditRecord> audit_record_by_library(std::string_view line);

// Each line of `lines` that is an audit line, as audit_record reads it.
std::vector<AuditRecord> audit_records(std::string_view lines);

} // namespace otpd

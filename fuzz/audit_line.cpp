// Any line as the audit table reads it back. The server's own lines are read in one pass without
// the JSON library; whatever the line, the record (or that there is none) must be what the
// library's reading gives, byte for byte.
#include <cstdint>
#include <string_view>

#include "support/fuzz_check.h"
#include "verify/audit_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto got = otpd::audit_record(line);
    const auto want = otpd::audit_record_by_library(line);
    FUZZ_CHECK(got.has_value() == want.has_value());
    FUZZ_CHECK(!got || (got->time == want->time && got->event == want->event &&
                        got->outcome == want->outcome && got->user == want->user &&
                        got->peer == want->peer && got->detail == want->detail));
    // The lines of one write, cut at their newlines: each is read as it is alone.
    std::size_t records = 0;
    for (std::string_view rest = line; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        records += otpd::audit_record(rest.substr(0, end)).has_value() ? 1 : 0;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    FUZZ_CHECK(otpd::audit_records(line).size() == records);
    return 0;
}

// The reply parser over any decrypted reply the channel can deliver (at most 1024 bytes),
// against a model worked out from the byte layout.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kestro/agent/registration_protocol.h"
#include "support/fuzz_check.h"
#include "support/reply_model.h"

using kestro::agent::ParsedReply;
using kestro::fuzz::ExpectedReply;

// Runs the parser and the model over the same bytes, then lets the model's verdict choose which
// parsed fields are compared; a mismatch aborts through FUZZ_CHECK.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024)
        return 0;
    // The heap copy is exactly as long as the reply, so a sanitizer can catch a read past its end.
    std::vector<unsigned char> reply(data, data + size);
    ParsedReply parsed;
    kestro::agent::ParseRegistrationReply(reply.data(), size, parsed);
    const ExpectedReply expected = kestro::fuzz::ModelReply(reply.data(), size);
    switch (expected.kind) {
    case ExpectedReply::Kind::Malformed:
        FUZZ_CHECK(parsed.kind == ParsedReply::Kind::Malformed);
        break;
    case ExpectedReply::Kind::Registered:
        FUZZ_CHECK(parsed.kind == ParsedReply::Kind::Registered);
        // Lower-case hex passes the model's digit check but counts as 0, so the pair "4a" must
        // give seed byte 0x40.
        FUZZ_CHECK(std::memcmp(parsed.seed, expected.seed, sizeof expected.seed) == 0);
        FUZZ_CHECK(std::memcmp(parsed.envInfo, expected.envInfo, sizeof expected.envInfo) == 0);
        break;
    case ExpectedReply::Kind::Refused:
        FUZZ_CHECK(parsed.kind == ParsedReply::Kind::Refused);
        FUZZ_CHECK(parsed.code == expected.code);
        // A 94-byte refusal leaves no room for text, so its description must be empty.
        FUZZ_CHECK(parsed.description == expected.description);
        break;
    }
    return 0;
}

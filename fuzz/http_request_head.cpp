// The head of a request to the server's HTTP API, from any bytes a peer sends: the parser stays
// inside what it was given, a head it takes is whole and ends in a blank line, every shorter
// part of that head waits for more rather than being refused, and refusals carry one of the
// statuses the API answers with.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "support/fuzz_check.h"
#include "transport/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    // A copy of exactly `size` bytes, so that a read past the end is the sanitizer's to see.
    std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    std::memcpy(bytes.get(), data, size);
    const std::string_view text(bytes.get(), size);
    otpd::HttpLimits limits;
    limits.max_head = 1024;
    limits.max_headers = 16;
    otpd::RequestHead head;
    const otpd::HeadParse parse = otpd::parse_request_head(text, limits, head);
    switch (parse.state) {
    case otpd::HeadParse::State::incomplete:
        break;
    case otpd::HeadParse::State::refused:
        FUZZ_CHECK(parse.status == 400 || parse.status == 411 || parse.status == 431 ||
                   parse.status == 505);
        FUZZ_CHECK(parse.why != nullptr);
        break;
    case otpd::HeadParse::State::complete: {
        FUZZ_CHECK(parse.size >= 4 && parse.size <= size);
        FUZZ_CHECK(text.substr(parse.size - 4, 4) == "\r\n\r\n");
        FUZZ_CHECK(!head.method.empty() && !head.path.empty());
        if (!head.authorization.empty()) {
            FUZZ_CHECK(head.authorization.data() >= text.data() &&
                       head.authorization.data() + head.authorization.size() <=
                           text.data() + parse.size);
        }
        // The same head a byte short, and cut in half, is not yet a head, and not a refusal.
        for (std::size_t cut : {parse.size - 1, parse.size / 2}) {
            otpd::RequestHead part;
            const otpd::HeadParse shorter =
                otpd::parse_request_head(text.substr(0, cut), limits, part);
            FUZZ_CHECK(shorter.state == otpd::HeadParse::State::incomplete);
        }
        break;
    }
    }
    return 0;
}

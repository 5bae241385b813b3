// The requests of one connection to the server's HTTP API, from any bytes a peer sends, read as
// the connection reads them: Beast's parser with our rules on top (the bounds, one Host, one
// Authorization, the target's forms, the codings taken, the refusal statuses). The reader stays
// inside what it is given, each step uses no more than it was given, a refusal carries one of
// the statuses the API answers with, bodies stay within their bound, and the requests read are
// the same whether the bytes arrive at once or in two pieces.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_check.h"
#include "transport/http_message.h"

namespace {

struct Read {
    std::string method, path, body;
    bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(std::string_view text, std::size_t cut, bool& refused) {
    otpd::HttpLimits limits;
    limits.max_head = 1024;
    limits.max_headers = 16;
    limits.max_target = 256;
    limits.max_body = 512;
    otpd::RequestReader reader(limits);
    std::vector<Read> out;
    std::string carry;
    refused = false;
    bool skipping = false;
    for (std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
        carry.append(piece);
        std::size_t pos = 0;
        for (int steps = 0;; ++steps) {
            FUZZ_CHECK(steps < 100000);
            std::size_t used = 0;
            auto event = reader.put(std::string_view(carry).substr(pos), used);
            FUZZ_CHECK(used <= carry.size() - pos);
            pos += used;
            if (event == otpd::RequestReader::Event::more) {
                break;
            }
            if (event == otpd::RequestReader::Event::refused) {
                const int s = reader.status();
                FUZZ_CHECK(s == 400 || s == 413 || s == 414 || s == 431 || s == 501 || s == 505);
                FUZZ_CHECK(reader.why() != nullptr);
                refused = true;
                return out;
            }
            const otpd::RequestHead& head = reader.head();
            FUZZ_CHECK(!head.method.empty() && !head.path.empty() && head.path.size() <= 256);
            if (event == otpd::RequestReader::Event::head) {
                // Some heads are answered at once, as the API answers a wrong token.
                skipping = head.path.size() % 2 == 0;
                if (skipping) {
                    reader.skip_body();
                }
                continue;
            }
            FUZZ_CHECK(reader.body().size() <= limits.max_body);
            FUZZ_CHECK(!skipping || reader.body().empty());
            out.push_back({head.method, head.path, std::string(reader.body())});
            reader.next();
        }
        carry.erase(0, pos);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384)
        return 0;
    // A copy of exactly the bytes read, so that a read past the end is the sanitizer's to see.
    const std::size_t n = size - 1;
    std::unique_ptr<char[]> bytes(new char[n ? n : 1]);
    std::memcpy(bytes.get(), data + 1, n);
    const std::string_view text(bytes.get(), n);
    bool refused_whole = false;
    bool refused_cut = false;
    auto whole = read_all(text, n, refused_whole);
    auto cut = read_all(text, n * data[0] / 255, refused_cut);
    // A refusal may come sooner or later with the cut, never on a different request.
    const std::size_t common = std::min(whole.size(), cut.size());
    for (std::size_t i = 0; i < common; ++i) {
        FUZZ_CHECK(whole[i] == cut[i]);
    }
    if (!refused_whole && !refused_cut) {
        FUZZ_CHECK(whole.size() == cut.size());
    }
    return 0;
}

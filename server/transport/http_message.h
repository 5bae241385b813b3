// HTTP/1.1 messages as the API takes and gives them: a strict, bounded parser for a request's
// head (request line and headers; bodies only by Content-Length) and the formatting of an
// answer, head and body in one buffer. Pure functions on bytes, so every rule is a table test.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace otpd {

struct HttpLimits {
    // The request line and every header, the blank line included.
    std::size_t max_head = 8192;
    std::size_t max_headers = 64;
};

struct RequestHead {
    std::string method;
    std::string path; // the target without its query
    bool http10 = false;
    bool keep_alive = true;
    std::size_t content_length = 0;
    bool expect_continue = false;
    // The Authorization header's value, a view into the bytes given to the parser: valid only
    // as long as they are, and a secret.
    std::string_view authorization;
};

struct HeadParse {
    enum class State { incomplete, complete, refused };
    State state = State::incomplete;
    std::size_t size = 0; // complete: the bytes of the head, blank line included
    int status = 0;       // refused: the status to answer with
    const char* why = nullptr;
};

// The head at the start of `data`. Blank lines before the request line are skipped (counted in
// `size`). Refused: a request line or header that breaks the grammar, a bare LF, a folded
// header, a missing or repeated Host on HTTP/1.1, an unreadable or contradicting
// Content-Length (400); any Transfer-Encoding (411); a head over the limits (431); a version
// other than 1.0 and 1.1 (505). Refusals are decided as early as the bytes allow.
HeadParse parse_request_head(std::string_view data, const HttpLimits& limits, RequestHead& out);

struct HttpAnswer {
    int status = 200;
    const char* content_type = "application/json";
    std::string body;
    // Further header lines, each ending in "\r\n".
    std::string headers;
};

// Status line, headers and body. `keep_alive` false adds "Connection: close"; an HTTP/1.0 peer
// that asked to be kept alive is told so.
std::string format_answer(const HttpAnswer& answer, bool keep_alive, bool http10);

// "HTTP/1.1 100 Continue", for a peer that waits for it before sending its body.
std::string_view continue_answer();

} // namespace otpd

#include "transport/http_message.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdint>

namespace otpd {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The path and query of an origin-form ("/p?q") or absolute-form ("http://host/p?q") target;
// false for any other form, which no route of ours can name.
bool target_path(std::string_view target, std::string& path, std::string& query) {
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) {
            return false;
        }
    }
    if (target.empty()) {
        return false;
    }
    if (target.front() != '/') {
        auto scheme_end = target.find("://");
        if (scheme_end == std::string_view::npos ||
            !(same_word(target.substr(0, scheme_end), "http") ||
              same_word(target.substr(0, scheme_end), "https"))) {
            return false;
        }
        std::string_view rest = target.substr(scheme_end + 3);
        auto slash = rest.find_first_of("/?");
        if (slash == 0) {
            return false; // no authority
        }
        target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        if (target.front() == '?') {
            path.assign("/");
            query.assign(target.substr(1));
            return true;
        }
    }
    auto mark = target.find('?');
    path.assign(target.substr(0, mark));
    query.assign(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
    return true;
}

// A version field of the HTTP-version grammar that names a version other than ours.
bool other_http_version(std::string_view data) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos) {
        return false;
    }
    std::string_view line = data.substr(0, eol);
    auto space = line.rfind(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    std::string_view v = line.substr(space + 1);
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' &&
           v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

// A line folded onto the one before it (obs-fold), which RFC 9112 lets a server refuse.
bool has_fold(std::string_view bytes) {
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos && lf + 1 < bytes.size();
         lf = bytes.find('\n', lf + 1)) {
        if (bytes[lf + 1] == ' ' || bytes[lf + 1] == '\t') {
            return true;
        }
    }
    return false;
}

} // namespace

// Beast's request parser with the API's own rules on what it reports. A rule broken sets a
// refusal and stops the parse with an error; the reader answers with the refusal.
class RequestReader::Parser : public http::basic_parser<true> {
  public:
    Parser(const HttpLimits& limits, kestro::Secret& authorization, kestro::Secret& body)
        : authorization(authorization), limits_(limits), body_(body) {
        // The body bound is ours to keep, after the head has been answered from (a wrong token
        // is told so before its body is looked at).
        // (boost::none would refuse every body in this version of Beast.)
        body_limit(std::uint64_t(1) << 62);
        header_limit(static_cast<std::uint32_t>(limits.max_head));
        eager(false);
    }
    RequestHead head;
    kestro::Secret& authorization;
    bool skipping = false;
    int refusal = 0;
    const char* why = nullptr;
    bool request_line = false;

    std::string_view body() const { return body_.text(); }

  private:
    void refuse(error_code& ec, int status, const char* reason) {
        if (refusal == 0) {
            refusal = status;
            why = reason;
        }
        ec = http::error::bad_value;
    }

    void on_request_impl(http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version, error_code& ec) override {
        request_line = true;
        if (target.size() > limits_.max_target) {
            return refuse(ec, 414, "request target too long");
        }
        if (!target_path(sv(target), head.path, head.query)) {
            return refuse(ec, 400, "malformed request target");
        }
        head.method.assign(method.data(), method.size());
        head.http10 = version == 10;
        head.head_only = head.method == "HEAD";
    }

    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}

    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                       error_code& ec) override {
        if (is_header_done()) {
            return; // a trailer of a chunked body: nothing of ours is read from one
        }
        if (++fields_ > limits_.max_headers) {
            return refuse(ec, 431, "too many request headers");
        }
        switch (name) {
        case http::field::host:
            ++hosts_;
            break;
        case http::field::authorization:
            if (have_authorization_) {
                return refuse(ec, 400, "repeated Authorization header");
            }
            have_authorization_ = true;
            authorization.text().assign(value.data(), value.size());
            break;
        case http::field::expect:
            head.expect_continue = same_word(trim(sv(value)), "100-continue");
            break;
        case http::field::transfer_encoding: {
            // Beast takes chunked when it is the last coding; any other coding is one we do
            // not undo, and a body whose end chunked does not mark cannot be framed at all.
            std::string_view codings = sv(value);
            bool chunked_last = false;
            bool other = false;
            while (!codings.empty()) {
                auto comma = codings.find(',');
                std::string_view coding = trim(codings.substr(0, comma));
                chunked_last = same_word(coding, "chunked");
                other = other || (!coding.empty() && !chunked_last);
                codings = comma == std::string_view::npos ? std::string_view()
                                                          : codings.substr(comma + 1);
            }
            if (!chunked_last) {
                return refuse(ec, 400, "a request body must end with the chunked coding");
            }
            if (other) {
                return refuse(ec, 501, "only the chunked transfer coding is served");
            }
            break;
        }
        default:
            break;
        }
    }

    void on_header_impl(error_code& ec) override {
        if (hosts_ > 1 || (hosts_ == 0 && !head.http10)) {
            return refuse(ec, 400, "an HTTP/1.1 request needs exactly one Host header");
        }
        head.keep_alive = keep_alive();
        head.chunked = chunked();
        if (auto length = content_length()) {
            head.content_length =
                static_cast<std::size_t>(std::min<std::uint64_t>(*length, std::uint64_t(1) << 40));
        }
        head.authorization = authorization.text();
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(boost::beast::string_view bytes, error_code& ec) override {
        take(bytes, ec);
        return bytes.size();
    }

    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view bytes,
                                   error_code& ec) override {
        take(bytes, ec);
        return bytes.size();
    }

    void on_finish_impl(error_code&) override {}

    void take(boost::beast::string_view bytes, error_code& ec) {
        taken_ += bytes.size();
        if (taken_ > limits_.max_body) {
            return refuse(ec, 413, "request body too large");
        }
        if (!skipping) {
            body_.text().append(bytes.data(), bytes.size());
        }
    }

    HttpLimits limits_;
    kestro::Secret& body_;
    std::size_t fields_ = 0;
    std::size_t taken_ = 0;
    int hosts_ = 0;
    bool have_authorization_ = false;
};

RequestReader::RequestReader(const HttpLimits& limits)
    : limits_(limits), parser_(std::make_unique<Parser>(limits, authorization_, body_)) {}

RequestReader::~RequestReader() = default;

const RequestHead& RequestReader::head() const {
    return parser_->head;
}

RequestHead& RequestReader::head() {
    return parser_->head;
}

std::string_view RequestReader::body() const {
    return parser_->body();
}

void RequestReader::skip_body() {
    parser_->skipping = true;
    parser_->authorization.Clear();
    parser_->head.authorization = {};
}

void RequestReader::next() {
    // Wiped, and their buffers kept for the next request.
    authorization_.Clear();
    body_.Clear();
    parser_ = std::make_unique<Parser>(limits_, authorization_, body_);
    stalled_ = 0;
    head_taken_ = 0;
    head_given_ = false;
}

bool RequestReader::started() const {
    return head_taken_ > 0 || parser_->got_some();
}

RequestReader::Event RequestReader::refuse(int status, const char* why) {
    status_ = status;
    why_ = why;
    return Event::refused;
}

RequestReader::Event RequestReader::put(std::string_view data, std::size_t& used) {
    used = 0;
    if (status_ != 0) {
        return Event::refused;
    }
    Parser& parser = *parser_;
    if (parser.is_done()) {
        return Event::request;
    }
    // Beast is given bytes again only when more have come: the same bytes again tell it
    // nothing, and its chunk parser asserts that a final chunk it waited on comes back longer.
    if (stalled_ > 0 && data.size() <= stalled_) {
        return Event::more;
    }
    stalled_ = 0;
    if (!parser.got_some()) {
        // A peer may end a previous body with a stray CRLF; those are not a request, but they
        // count toward the head, or a peer could send them for ever.
        while (used + 1 < data.size() && data[used] == '\r' && data[used + 1] == '\n') {
            used += 2;
        }
        head_taken_ += used;
        if (head_taken_ > limits_.max_head) {
            return refuse(431, "request head too large");
        }
        if (used == data.size() || (used + 1 == data.size() && data[used] == '\r')) {
            return Event::more;
        }
    }
    std::string_view rest = data.substr(used);
    const bool in_head = !parser.is_header_done();
    if (in_head && head_taken_ >= limits_.max_head) {
        return refuse(431, "request head too large");
    }
    error_code ec;
    std::size_t n = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    used += n;
    if (in_head) {
        head_taken_ += n;
        if (head_taken_ > limits_.max_head) {
            return refuse(431, "request head too large");
        }
        // Beast looks a byte past every field it takes, so a fold is seen here whole.
        if (has_fold(rest.substr(0, std::min(rest.size(), n + 1)))) {
            return refuse(400, "folded header line");
        }
    }
    if (parser.refusal != 0) {
        return refuse(parser.refusal, parser.why);
    }
    if (ec == http::error::need_more) {
        // What is left is part of a line Beast waits to see whole; it must fit where it is.
        std::size_t pending = rest.size() - n;
        if (in_head && !parser.is_header_done() && head_taken_ + pending > limits_.max_head) {
            return refuse(parser.request_line ? 431 : 414, parser.request_line
                                                               ? "request head too large"
                                                               : "request target too long");
        }
        if (!in_head && pending > limits_.max_head) {
            return refuse(413, "request body too large");
        }
        if (in_head && parser.is_header_done() && !head_given_) {
            head_given_ = true;
            parser.eager(true);
            return Event::head;
        }
        stalled_ = data.size() - used;
        return Event::more;
    }
    if (ec) {
        if (ec == http::error::header_limit) {
            return parser.request_line ? refuse(431, "request head too large")
                                       : refuse(414, "request target too long");
        }
        if (ec == http::error::body_limit) {
            return refuse(413, "request body too large");
        }
        if (ec == http::error::bad_version && other_http_version(rest)) {
            return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
        }
        if (ec == http::error::bad_content_length) {
            return refuse(400, "unreadable or contradicting Content-Length");
        }
        if (ec == http::error::bad_transfer_encoding) {
            return refuse(400, "contradicting Transfer-Encoding and Content-Length");
        }
        if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
            return refuse(400, "malformed chunked body");
        }
        return refuse(400,
                      parser.request_line ? "malformed header line" : "malformed request line");
    }
    if (parser.is_header_done() && !head_given_) {
        head_given_ = true;
        // The head is told on its own; the body is then read through in one go.
        parser.eager(true);
        return Event::head;
    }
    if (parser.is_done()) {
        return Event::request;
    }
    return Event::more;
}

std::string format_answer(const HttpAnswer& answer, bool keep_alive, bool http10, bool head_only) {
    // Written straight into one buffer rather than through Beast's fields and serializer: an
    // answer is a handful of fixed lines, and on the verifier's thread, which answers whole
    // batches, the serializer's allocations and buffer sequences cost a fifth of a verify.
    // Answers are HTTP/1.1 whatever the request's version (RFC 9110 6.2); Connection says what
    // an HTTP/1.0 peer would otherwise assume.
    const auto reason =
        http::obsolete_reason(http::int_to_status(static_cast<unsigned>(answer.status)));
    std::string out;
    out.reserve(160 + answer.headers.size() + (head_only ? 0 : answer.body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(answer.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\nContent-Type: ";
    out += answer.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
    if (!keep_alive) {
        out += "Connection: close\r\n";
    } else if (http10) {
        out += "Connection: keep-alive\r\n";
    }
    out += answer.headers;
    out += "\r\n";
    if (!head_only) {
        out += answer.body;
    }
    return out;
}

std::string_view continue_answer() {
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

} // namespace otpd

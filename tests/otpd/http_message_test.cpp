// The HTTP request reader (Beast's parser and our rules) and the answer format, as tables over
// bytes.
#include "transport/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using otpd::HttpLimits;
using otpd::RequestHead;
using otpd::RequestReader;
using Event = RequestReader::Event;

// What a reader makes of the start of one connection's bytes, up to its first event.
struct HeadRead {
    // The starting values stand for a reader that has neither finished a head nor refused
    // anything. Unless the event is head, head and authorization stay as they are here.
    Event event = Event::more;
    RequestHead head;
    // A string of its own, made while the reader still exists, so a test can compare it after
    // read_head has returned and its local reader is gone.
    std::string authorization;
    std::size_t size = 0; // the bytes used
    int status = 0;
    const char* why = nullptr;
};

// Makes a new reader for each call and hands it the bytes in a single put, so no state passes from
// one table row to the next. The result stops at the first event: a body after the head is left
// unread, and r.size tells where the head ended.
HeadRead read_head(std::string_view bytes, const HttpLimits& limits) {
    RequestReader reader(limits);
    HeadRead r;
    r.event = reader.put(bytes, r.size);
    if (r.event == Event::head) {
        r.head = reader.head();
        r.authorization = std::string(reader.head().authorization);
    }
    r.status = reader.status();
    r.why = reader.why();
    return r;
}

// HTTP/1.1 requests without a Host are refused with 400, so good requests carry this line, which
// adds 9 bytes to their expected size. Being a plain pointer, it can only be joined with + to a
// std::string, hence the std::string(...) that begins each request built with it.
constexpr const char* kHost = "Host: h\r\n";

TEST(HttpRequestHead, ReadsWhatTheServerActsOn) {
    // Several tolerances in one request: the query is cut from the path, the spaces around the
    // Authorization value are trimmed, and a repeated Content-Length is accepted because both
    // values agree. The JSON body is exactly 16 bytes, so the head ends at post.size() - 16.
    const std::string post = std::string("POST /v1/verify?x=1 HTTP/1.1\r\n") + kHost +
                             "Authorization:  Bearer abc \r\nContent-Length: 16\r\n"
                             "Content-Length: 16\r\nX-Other: a, b\r\n\r\n{\"user\":\"alice\"}";
    struct Case {
        const char* what;
        std::string bytes;
        std::string method, path;
        bool http10, keep_alive;
        // Stays 0 for a chunked body as well as for no body, so chunked has to be looked at to
        // tell the two apart.
        std::size_t content_length;
        std::string authorization;
        bool expect_continue;
        // Counts everything up to and including the blank line, plus CRLFs skipped ahead of the
        // request line. In the stray CRLF row that is 4 + 16 for the request line + 9 for Host + 2
        // = 31.
        std::size_t size; // of the head
        // These two come last and have defaults so that most rows can leave them out; a row that
        // sets head_only must spell out chunked first.
        bool chunked = false;
        bool head_only = false;
    } cases[] = {
        {"a POST with its body after it", post, "POST", "/v1/verify", false, true, 16, "Bearer abc",
         false, post.size() - 16},
        {"HTTP/1.0 closes by default, without Host", "GET /healthz HTTP/1.0\r\n\r\n", "GET",
         "/healthz", true, false, 0, "", false, 25},
        {"HTTP/1.0 asking to be kept alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "GET", "/", true, true, 0, "", false, 42},
        {"HTTP/1.1 asking to close among other tokens",
         std::string("GET / HTTP/1.1\r\n") + kHost + "Connection: foo, close\r\n\r\n", "GET", "/",
         false, false, 0, "", false, 51},
        {"stray CRLFs before the request line count in its size",
         std::string("\r\n\r\nGET / HTTP/1.1\r\n") + kHost + "\r\n", "GET", "/", false, true, 0, "",
         false, 31},
        {"a client waiting for 100 Continue",
         std::string("POST /v1/verify HTTP/1.1\r\n") + kHost +
             "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "POST", "/v1/verify", false, true, 5, "", true, 78},
        {"a chunked body",
         std::string("POST /v1/unlock HTTP/1.1\r\n") + kHost + "Transfer-Encoding: chunked\r\n\r\n",
         "POST", "/v1/unlock", false, true, 0, "", false, 65, true},
        {"an absolute-form target", "GET http://h:7101/healthz?x HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET", "/healthz", false, true, 0, "", false, 49},
        {"an absolute-form target without a path", "GET HTTPS://h HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET", "/", false, true, 0, "", false, 35},
        {"HEAD", std::string("HEAD /metrics HTTP/1.1\r\n") + kHost + "\r\n", "HEAD", "/metrics",
         false, true, 0, "", false, 35, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadRead r = read_head(c.bytes, HttpLimits());
        // A fatal check, as the fields below mean nothing without a head; it ends the whole test,
        // so later rows do not run. The conditional keeps a null reason out of the message.
        ASSERT_EQ(r.event, Event::head) << (r.why ? r.why : "");
        const RequestHead& head = r.head;
        EXPECT_EQ(head.method, c.method);
        EXPECT_EQ(head.path, c.path);
        EXPECT_EQ(head.http10, c.http10);
        EXPECT_EQ(head.keep_alive, c.keep_alive);
        EXPECT_EQ(head.content_length, c.content_length);
        EXPECT_EQ(r.authorization, c.authorization);
        EXPECT_EQ(head.expect_continue, c.expect_continue);
        EXPECT_EQ(head.chunked, c.chunked);
        EXPECT_EQ(head.head_only, c.head_only);
        EXPECT_EQ(r.size, c.size);
    }
}

// Every prefix of a good head is only incomplete: nothing is refused for having been cut by
// the network, a CR at the very end included.
TEST(HttpRequestHead, EveryPrefixOfAGoodHeadIsIncomplete) {
    const std::string bytes = std::string("POST /v1/verify HTTP/1.1\r\n") + kHost +
                              "Authorization: Bearer t\r\nContent-Length: 2\r\n\r\n";
    // Runs from the empty input to one byte short of the whole, where the cut falls between the
    // last CR and its LF. Each prefix goes to a fresh reader in one piece, so this covers where
    // the input ends, not resuming after an earlier put.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        HeadRead r = read_head(std::string_view(bytes).substr(0, n), HttpLimits());
        EXPECT_EQ(r.event, Event::more) << "cut at " << n << ": " << (r.why ? r.why : "");
    }
}

TEST(HttpRequestHead, RefusesWhatBreaksTheGrammarOrTheLimits) {
    // The limits are small so that short rows can cross them, yet far enough apart to show which
    // one was hit. The 201-byte target makes a head of 227 bytes, under 256, so its 414 can only
    // come from max_target. Host with A to D makes five headers against four allowed. max_body
    // keeps its default.
    HttpLimits limits;
    limits.max_head = 256;
    limits.max_headers = 4;
    limits.max_target = 128;
    const std::string line = "GET / HTTP/1.1\r\n";
    struct Case {
        const char* what;
        // A std::string holds the NUL row at its full length. That row inserts the byte with
        // std::string(1, '\0') because a conversion from a C string would stop at it.
        std::string bytes;
        // The status separates kinds of refusal. The twenty-digit Content-Length still fits in 64
        // bits, so it is read as a number and refused as too large with 413; the one with
        // twenty-one digits does not fit and counts as malformed, 400.
        int status;
    } cases[] = {
        {"not a request line", "HELLO\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"a target without its slash", "GET healthz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"a method with a bad character", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"not HTTP", "GET / FTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"HTTP/2 over this parser", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"a bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400},
        {"a bare CR", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
        {"a NUL in a header", line + "Host: h\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"a folded header", line + "Host: h\r\nX: a\r\n b\r\n\r\n", 400},
        {"a header without a colon", line + "Host: h\r\nX-Nothing\r\n\r\n", 400},
        {"a space before the colon", line + "Host : h\r\n\r\n", 400},
        {"no Host on HTTP/1.1", line + "\r\n", 400},
        {"two Hosts", line + "Host: a\r\nHost: b\r\n\r\n", 400},
        {"a Content-Length with a letter", line + "Host: h\r\nContent-Length: 1x\r\n\r\n", 400},
        {"a negative Content-Length", line + "Host: h\r\nContent-Length: -1\r\n\r\n", 400},
        {"an empty Content-Length", line + "Host: h\r\nContent-Length:\r\n\r\n", 400},
        // A number, but of a body no server takes: too large rather than unreadable.
        {"a Content-Length of twenty digits",
         line + "Host: h\r\nContent-Length: 12345678901234567890\r\n\r\n", 413},
        {"a Content-Length past 64 bits",
         line + "Host: h\r\nContent-Length: 123456789012345678901\r\n\r\n", 400},
        {"contradicting Content-Lengths",
         line + "Host: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        // A coding other than chunked last leaves the body without an end (RFC 9112 6.3).
        {"a transfer coding without chunked", line + "Host: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         400},
        {"chunked, then another coding",
         line + "Host: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"a coding we do not undo, before chunked",
         line + "Host: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked beside a Content-Length",
         line + "Host: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"a target over its limit",
         "GET /" + std::string(200, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
        {"a target over the head's limit, still arriving", "GET /" + std::string(300, 'a'), 414},
        {"neither origin- nor absolute-form", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"two Authorization headers",
         line + "Host: h\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n", 400},
        {"more headers than the limit", line + "Host: h\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
         431},
        {"a head over the limit", line + "Host: h\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
         431},
        // Refused before the head is whole: a peer cannot make the server hold on to it.
        {"a line over the limit, still arriving", line + "X: " + std::string(300, 'x'), 431},
        {"CRs before the request line", "\r\r\r\nGET / HTTP/1.1\r\n", 400},
        {"CRLFs for ever",
         [] {
             std::string crlfs;
             // 200 pairs make 400 bytes, past max_head of 256. A few CRLFs before a request are
             // accepted, but they count towards the head, so an endless run of them ends in 431.
             for (int i = 0; i < 200; ++i) {
                 crlfs += "\r\n";
             }
             return crlfs;
         }(),
         431},
        {"a bad request line, before its headers", "HELLO\r\nHo", 400},
        {"a control byte, still arriving", "GET /\x01", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadRead r = read_head(c.bytes, limits);
        // Fatal, since status and reason are only of interest after a refusal.
        ASSERT_EQ(r.event, Event::refused);
        EXPECT_EQ(r.status, c.status) << r.why;
        EXPECT_NE(r.why, nullptr);
    }
}

// Bodies as the handler gets them: Content-Length and chunked alike, the chunked coding undone
// (extensions and trailers dropped), a body skipped after an answer from its head, and one over
// the bound refused with 413 however it is framed; requests of one connection one after another.
TEST(HttpRequestBody, ReadAsOneWhateverTheFraming) {
    HttpLimits limits;
    // The bound is on the decoded body as a whole: two chunks of 9 bytes each fit in 16, but their
    // sum of 18 is refused with 413.
    limits.max_body = 16;
    // Left without its closing blank line, so that each row can add its own framing header and end
    // the head itself.
    const std::string post = "POST /v1/verify HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        bool skip;
        // A skipped body still ends in a request event, so it appears here as an empty string
        // rather than being absent.
        std::vector<std::string> bodies; // of the requests read, in order
        int status;                      // of a refusal after them, or 0
    } cases[] = {
        {"by length", post + "Content-Length: 5\r\n\r\nhello", false, {"hello"}, 0},
        {"chunked",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
         false,
         {"hello"},
         0},
        {"chunked with a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nAuthorization: x\r\n\r\n",
         false,
         {"hello"},
         0},
        {"two pipelined, the second chunked",
         post + "Content-Length: 2\r\n\r\nab" + post +
             "Transfer-Encoding: chunked\r\n\r\n2\r\ncd\r\n0\r\n\r\n",
         false,
         {"ab", "cd"},
         0},
        {"skipped",
         post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true,
         {""},
         0},
        {"chunked over the bound",
         post + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n"
                "9\r\n123456789\r\n0\r\n\r\n",
         false,
         {},
         413},
        {"a chunk size that is not hex",
         post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         false,
         {},
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One reader serves all requests of a row, as on a connection, which is what lets the
        // pipelined row check that nothing of the first request leaks into the second.
        RequestReader reader(limits);
        std::string_view rest = c.bytes;
        std::vector<std::string> bodies;
        int status = 0;
        // The step bound ends the test if put keeps returning events without using bytes. As the
        // loop also stops once rest is empty, the request event has to come no later than the put
        // that takes the last byte, or its body would be missing from the comparison.
        for (int step = 0; step < 100 && !rest.empty(); ++step) {
            std::size_t used = 0;
            Event event = reader.put(rest, used);
            // put may stop in the middle of its input at an event, so only the bytes it used are
            // dropped and the remainder is offered again.
            rest.remove_prefix(used);
            if (event == Event::refused) {
                status = reader.status();
                break;
            }
            if (event == Event::head && c.skip) {
                // Called between the head event and the next put, before any of the body has been
                // handed over.
                reader.skip_body();
            }
            if (event == Event::request) {
                // The body is copied into its own string before next() moves the reader on to the
                // following request.
                bodies.emplace_back(reader.body());
                reader.next();
            }
            // The reader has had all the bytes of the row and wants others that will not come. A
            // request cut short thus shows up as a missing body with status 0.
            if (event == Event::more) {
                break;
            }
        }
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(status, c.status);
    }
}

TEST(HttpAnswerFormat, HeadAndBodyInOneBuffer) {
    otpd::HttpAnswer answer;
    answer.status = 401;
    answer.body = "{\"error\":\"x\"}\n";
    // Extra headers are given as complete lines with their own CRLF; the expected text has them
    // after the Connection line, directly before the blank line.
    answer.headers = "WWW-Authenticate: Bearer\r\n";
    struct Case {
        bool keep_alive, http10;
        // A line is expected only where the answer departs from the default of the client's
        // version, or always for HTTP/1.0: 1.1 stays open unless told otherwise, so keeping it
        // open needs no line, while 1.0 must be told.
        const char* connection; // the Connection line expected, or none
    } cases[] = {
        {true, false, nullptr},
        {false, false, "Connection: close\r\n"},
        {true, true, "Connection: keep-alive\r\n"},
        {false, true, "Connection: close\r\n"},
    };
    for (const auto& c : cases) {
        std::string text = otpd::format_answer(answer, c.keep_alive, c.http10);
        // The status line says HTTP/1.1 even to an HTTP/1.0 client. The length of 14 is the 13
        // characters of JSON and the newline after them.
        std::string expected = std::string("HTTP/1.1 401 Unauthorized\r\n"
                                           "Content-Type: application/json\r\n"
                                           "Content-Length: 14\r\n") +
                               (c.connection ? c.connection : "") +
                               "WWW-Authenticate: Bearer\r\n\r\n{\"error\":\"x\"}\n";
        EXPECT_EQ(text, expected);
    }
}

} // namespace

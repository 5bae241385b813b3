// HTTP/1.1 messages as the API takes and gives them. Requests are read by Boost.Beast's parser
// (request line, fields, Content-Length and chunked bodies); what is ours is the few rules the
// API adds on top (the bounds, one Host, one Authorization, the target's forms, the codings we
// take) and the mapping of every refusal to its status. Answers are written into one buffer,
// head and body together. Pure code on bytes, so every rule is a table test.
#pragma once

#include <kestro/common/secret.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace otpd {

struct HttpLimits {
    // The request line and every field, the blank line included.
    std::size_t max_head = 8192;
    std::size_t max_headers = 64;
    // The request target; RFC 9112 asks for request lines of at least 8000 bytes.
    std::size_t max_target = 8000;
    // The body, after any chunked coding is undone; 0 means the server's own bound.
    std::size_t max_body = 1024;
};

struct RequestHead {
    std::string method;
    std::string path;  // the target's path, without its query; absolute-form reduced to it
    std::string query; // what follows the path's '?', as sent (still percent-encoded)
    bool http10 = false;
    bool keep_alive = true;
    // A HEAD request: answered as the GET it names, without the body.
    bool head_only = false;
    std::size_t content_length = 0; // declared; 0 for a chunked body
    bool chunked = false;
    bool expect_continue = false;
    // The Authorization field's value: a secret, held by the reader until the next request.
    std::string_view authorization;
    // Set by the handler when the request carried the right credentials.
    bool authenticated = false;
};

// Reads the requests of one connection from the bytes it sends, one request at a time.
class RequestReader {
  public:
    enum class Event {
        more,    // every byte that could be used is used; more are needed
        head,    // the head of a request is in: head() until next()
        request, // its body too (body() until next()), or the body skipped to its end
        refused, // status() and why(); nothing more is read on this connection
    };

    explicit RequestReader(const HttpLimits& limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads from `data` up to the next event and sets `used` to the bytes taken; call again with
    // what is left (and what arrives after it) until `more`. Bytes taken need not be kept.
    Event put(std::string_view data, std::size_t& used);

    const RequestHead& head() const;
    RequestHead& head();
    // The whole body once `request` came; a secret, wiped by next().
    std::string_view body() const;
    // After `head`: the body is read to its end and dropped (an answer was given from the
    // head); `request` still marks its end.
    void skip_body();
    // After `request`: ready for the next request of the connection.
    void next();

    int status() const { return status_; }
    const char* why() const { return why_; }
    // True once any byte of the current request has been taken.
    bool started() const;

  private:
    class Parser;
    Event refuse(int status, const char* why);

    HttpLimits limits_;
    // The current request's secrets, outside the parser (made anew for each request) so that
    // their buffers serve every request of the connection.
    kestro::Secret authorization_;
    kestro::Secret body_;
    std::unique_ptr<Parser> parser_;
    std::size_t head_taken_ = 0; // bytes of the current head taken so far
    std::size_t stalled_ = 0;    // bytes Beast left untaken when it last asked for more
    bool head_given_ = false;
    int status_ = 0;
    const char* why_ = nullptr;
};

struct HttpAnswer {
    int status = 200;
    const char* content_type = "application/json";
    std::string body;
    // Further header lines, each ending in "\r\n".
    std::string headers;
};

// Status line, headers and body. `keep_alive` false adds "Connection: close"; an HTTP/1.0 peer
// that asked to be kept alive is told so. `head_only` leaves the body out and keeps its length.
std::string format_answer(const HttpAnswer& answer, bool keep_alive, bool http10,
                          bool head_only = false);

// "HTTP/1.1 100 Continue", for a peer that waits for it before sending its body.
std::string_view continue_answer();

} // namespace otpd

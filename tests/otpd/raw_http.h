// A small HTTP/1.1 client on a bare socket, for what a library client will not do: several
// requests in flight on one connection, a head without its body, bytes trickled one at a time,
// malformed requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace otpd_test {

struct RawAnswer {
    int status = 0;
    std::string head; // status line and headers
    std::string body;
    std::size_t content_length = 0;
    bool closes() const; // it says "Connection: close"
};

class RawHttp {
  public:
    explicit RawHttp(int port); // 127.0.0.1:port
    // Over TLS, trusting the certificate in `ca_file` for 127.0.0.1.
    RawHttp(int port, const std::string& ca_file);
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // The next whole answer; nothing when the connection ends or `timeout` passes first. The
    // answer to a HEAD request (`head_only`) has no body whatever its Content-Length says.
    std::optional<RawAnswer> read(std::chrono::milliseconds timeout, bool head_only = false);
    // True when the server ends the connection (EOF or reset) within `timeout`, after whatever
    // answers were still to come.
    bool closed_by_server(std::chrono::milliseconds timeout);
    // Ends the connection with a reset rather than an orderly close.
    void reset();

  private:
    // Bytes off the connection, through TLS when there is TLS; what recv() returns.
    long receive(char* buffer, std::size_t size);
    bool readable(int timeout_ms);

    int fd_ = -1;
    std::string in_;
    ssl_ctx_st* tls_ctx_ = nullptr;
    ssl_st* tls_ = nullptr;
};

// A request with Host and, when there is a body, Content-Length; `token` empty sends no
// Authorization. `extra` is further header lines, each ending in "\r\n".
std::string http_request(const std::string& method, const std::string& path,
                         const std::string& token = "", const std::string& body = "",
                         const std::string& extra = "");

} // namespace otpd_test

/*
 * Sends raw bytes to a loopback port, plain or through TLS, and cuts the incoming byte stream into
 * HTTP answers framed by Content-Length. Both transports share one descriptor, and a negative one
 * means no connection, which a failed TLS setup also leads to. Bytes received past the end of an
 * answer stay buffered for the next read, so pipelined answers come out one per call, in order.
 */
#include "raw_http.h"

#include "token_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace otpd_test {

using Clock = std::chrono::steady_clock;

bool RawAnswer::closes() const {
    return head.find("\r\nConnection: close\r\n") != std::string::npos;
}

RawHttp::RawHttp(int port) : fd_(connect_loopback(port)) {
    if (fd_ >= 0) {
        int one = 1;
        // Without Nagle's delay, small writes go out at once instead of waiting for earlier bytes
        // to be acknowledged.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

RawHttp::RawHttp(int port, const std::string& ca_file) : RawHttp(port) {
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (fd_ < 0 || tls_ctx_ == nullptr ||
        SSL_CTX_load_verify_locations(tls_ctx_, ca_file.c_str(), nullptr) != 1) {
        reset();
        return;
    }
    SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_PEER, nullptr);
    tls_ = SSL_new(tls_ctx_);
    // Must come before the handshake: chain verification alone would accept a trusted certificate
    // issued for another address.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), "127.0.0.1");
    SSL_set_fd(tls_, fd_);
    if (SSL_connect(tls_) != 1) {
        ERR_clear_error();
        reset();
    }
}

RawHttp::~RawHttp() {
    if (fd_ >= 0) {
        close(fd_);
    }
    // SSL_set_fd leaves the descriptor with its caller, so freeing the TLS objects does not close
    // it a second time. Both free functions accept null, as on a plain connection.
    SSL_free(tls_);
    SSL_CTX_free(tls_ctx_);
}

long RawHttp::receive(char* buffer, std::size_t size) {
    if (tls_ != nullptr) {
        int n = SSL_read(tls_, buffer, static_cast<int>(size));
        return n > 0 ? n : -1;
    }
    return recv(fd_, buffer, size, 0);
}

bool RawHttp::readable(int timeout_ms) {
    // Bytes OpenSSL has already decrypted are no longer in the socket, so poll alone could wait
    // out the timeout with data at hand.
    if (tls_ != nullptr && SSL_pending(tls_) > 0) {
        return true;
    }
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, timeout_ms) > 0;
}

bool RawHttp::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // Either call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed plain connection into an error instead of SIGPIPE.
        ssize_t n = tls_ != nullptr ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

std::optional<RawAnswer> RawHttp::read(std::chrono::milliseconds timeout, bool head_only) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the deadline is checked, so an answer already received is
        // returned even with a zero timeout.
        auto end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
            RawAnswer answer;
            // Keeps the last header's line ending, which closes() needs to match a header in final
            // position.
            answer.head = in_.substr(0, end + 2);
            answer.status = std::atoi(in_.c_str() + 9); // after "HTTP/1.1 "
            std::size_t length = 0;
            if (auto at = answer.head.find("\r\nContent-Length: "); at != std::string::npos) {
                length = std::strtoul(answer.head.c_str() + at + 18, nullptr, 10);
            }
            answer.content_length = length;
            if (head_only) {
                length = 0;
            }
            // For "HTTP/1.1 200 OK", "Content-Length: 2" and body "ok", end is 34, the body starts
            // at 38 and 40 bytes are needed.
            if (in_.size() >= end + 4 + length) {
                answer.body = in_.substr(end + 4, length);
                in_.erase(0, end + 4 + length);
                return answer;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped to zero because poll takes a negative timeout as no limit.
        if (fd_ < 0 || (left.count() <= 0 && !(tls_ && SSL_pending(tls_) > 0)) ||
            !readable(static_cast<int>(std::max<long>(0, left.count())))) {
            return std::nullopt;
        }
        char chunk[16384];
        long n = receive(chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        in_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool RawHttp::closed_by_server(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (fd_ < 0 || left.count() <= 0 || !readable(static_cast<int>(left.count()))) {
            return false;
        }
        // Bytes drained here are discarded, so a later read() cannot return them.
        char chunk[4096];
        long n = receive(chunk, sizeof chunk);
        if (n <= 0) {
            return true;
        }
    }
}

void RawHttp::reset() {
    if (fd_ >= 0) {
        // Linger on with zero seconds makes close() send a reset and drop unsent data.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd_);
        fd_ = -1;
    }
}

std::string http_request(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body,
                         const std::string& extra) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) {
        request += "Authorization: Bearer " + token + "\r\n";
    }
    // A POST with an empty body still states a Content-Length of 0.
    if (!body.empty() || method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    request += extra + "\r\n" + body;
    return request;
}

} // namespace otpd_test

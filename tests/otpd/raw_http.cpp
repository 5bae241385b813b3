#include "raw_http.h"

#include "token_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

RawHttp::~RawHttp() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RawHttp::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
        auto end = in_.find("\r\n\r\n");
        if (end != std::string::npos) {
            RawAnswer answer;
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
            if (in_.size() >= end + 4 + length) {
                answer.body = in_.substr(end + 4, length);
                in_.erase(0, end + 4 + length);
                return answer;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char chunk[16384];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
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
        pollfd pfd{fd_, POLLIN, 0};
        if (fd_ < 0 || left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return true;
        }
    }
}

void RawHttp::reset() {
    if (fd_ >= 0) {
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
    if (!body.empty() || method == "POST") {
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    }
    request += extra + "\r\n" + body;
    return request;
}

} // namespace otpd_test

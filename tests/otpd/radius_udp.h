// A UDP client on loopback for the RADIUS tests: one socket, so that a datagram sent twice is a
// retransmission (same source port), and a wait for one reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace otpd_test {

class RadiusUdp {
  public:
    explicit RadiusUdp(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<unsigned short>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RadiusUdp() { close(fd_); }
    RadiusUdp(const RadiusUdp&) = delete;
    RadiusUdp& operator=(const RadiusUdp&) = delete;

    // The reply to `datagram`, or none within `wait_ms`.
    std::optional<std::string> ask(const std::string& datagram, int wait_ms = 2000) {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to_),
               sizeof to_);
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, wait_ms) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }

  private:
    int fd_;
    sockaddr_in to_{};
};

} // namespace otpd_test

#include "server.h"

#include "args.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace otpd {

namespace {

struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

std::string describe(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Only the worker threads touch the socket while they run; the accept loop closes it after the
// join, so a descriptor number is never reused under a running worker.
void reap(std::list<std::unique_ptr<Connection>>& connections, bool all) {
    for (auto it = connections.begin(); it != connections.end();) {
        Connection& c = **it;
        if (all || c.done.load()) {
            c.thread.join();
            ::close(c.fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

int open_listener(const ListenConfig& config, sockaddr_in& bound) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(config.port));
    if (inet_pton(AF_INET, config.address.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "kestro-otpd: --listen needs an IPv4 address, not '%s'\n",
                     config.address.c_str());
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "kestro-otpd: socket: %s\n", std::strerror(errno));
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof bound;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        std::fprintf(stderr, "kestro-otpd: cannot listen on %s:%d: %s\n", config.address.c_str(),
                     config.port, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int run_server(const ListenConfig& config, const ServeConfig& serve) {
    // Signals arrive through a descriptor the accept loop polls, and every worker thread inherits
    // the blocked mask, so no handler ever runs on a worker.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        return kExitRefused;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "kestro-otpd: signalfd: %s\n", std::strerror(errno));
        return kExitRefused;
    }
    sockaddr_in bound{};
    int listen_fd = open_listener(config, bound);
    if (listen_fd < 0) {
        ::close(signal_fd);
        return kExitRefused;
    }
    std::printf("listening on %s\n", describe(bound).c_str());
    std::fflush(stdout);

    std::list<std::unique_ptr<Connection>> connections;
    for (;;) {
        reap(connections, false);
        bool room = connections.size() < static_cast<std::size_t>(config.max_connections);
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // At the bound, new peers wait in the listen backlog until a worker finishes.
        int rc = ::poll(fds, room ? 2 : 1, 200);
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "kestro-otpd: poll: %s\n", std::strerror(errno));
            break;
        }
        if (rc <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) > 0) {
                std::fprintf(stderr, "kestro-otpd: signal %u, shutting down\n", info.ssi_signo);
            }
            break;
        }
        if (!room || fds[1].revents == 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        try {
            connection->thread = std::thread([raw, &serve, name = describe(peer)] {
                handle_registration(raw->fd, serve, name);
                // The peer sees the end now, not when the accept loop next reaps.
                ::shutdown(raw->fd, SHUT_RDWR);
                raw->done.store(true);
            });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "kestro-otpd: cannot start a connection thread: %s\n", e.what());
            ::close(fd);
            continue;
        }
        connections.push_back(std::move(connection));
    }

    ::close(listen_fd);
    // Workers waiting for a frame end at once; one that is already answering still sends its
    // reply, so a code burned during shutdown still delivers its seed.
    for (auto& c : connections) {
        ::shutdown(c->fd, SHUT_RD);
    }
    reap(connections, true);
    ::close(signal_fd);
    return kExitOk;
}

} // namespace otpd

// UDP and TCP sockets over BSD sockets. Every call is retried when a signal interrupts it, so
// a host process with signal handlers sees the same outcomes as one without.
#include "kestro/platform/net.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro::platform {
namespace {

int Fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

bool IsUsable(SocketHandle socket) {
    return socket >= 0 && socket <= 0x7fffffff;
}

// Sockets are not handed on to programs the host process starts.
SocketHandle Open(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : fd;
}

long long MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A connect that a signal interrupted goes on in the background; wait for its outcome.
bool FinishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

} // namespace

SocketHandle OpenDatagramSocket() {
    return Open(SOCK_DGRAM);
}

SocketHandle OpenStreamSocket() {
    return Open(SOCK_STREAM);
}

bool ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    if (!IsUsable(socket))
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return true;
    return errno == EINTR && FinishInterruptedConnect(Fd(socket));
}

bool SendDatagram(SocketHandle socket, const void* data, std::size_t length) {
    if (!IsUsable(socket))
        return false;
    ssize_t sent;
    do {
        sent = ::send(Fd(socket), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<std::size_t>(sent) == length;
}

bool SendAll(SocketHandle socket, const void* data, std::size_t length) {
    if (!IsUsable(socket))
        return false;
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL: a peer that went away must not end the host process with SIGPIPE.
        const ssize_t sent = ::send(Fd(socket), next, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

long Receive(SocketHandle socket, void* buffer, std::size_t capacity) {
    if (!IsUsable(socket))
        return -1;
    ssize_t got;
    do {
        got = ::recv(Fd(socket), buffer, capacity, 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

WaitResult WaitForInput(SocketHandle socket, unsigned milliseconds) {
    if (!IsUsable(socket))
        return WaitResult::Failed;
    // poll rather than select: select cannot watch a descriptor numbered FD_SETSIZE or above,
    // which a busy host process may well hand out.
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    pollfd entry{Fd(socket), POLLIN, 0};
    for (;;) {
        const long long left = deadline - MonotonicMilliseconds();
        const long long slice = left < 0 ? 0 : (left > 0x7fffffff ? 0x7fffffff : left);
        const int ready = poll(&entry, 1, static_cast<int>(slice));
        if (ready > 0) {
            if (entry.revents & POLLNVAL)
                return WaitResult::Failed;
            return WaitResult::Ready; // an error pending counts too: the receive reports it
        }
        if (ready == 0 && left <= 0x7fffffff)
            return WaitResult::TimedOut;
        if (ready == 0)
            continue;
        if (errno != EINTR)
            return WaitResult::Failed;
    }
}

void CloseSocket(SocketHandle socket) {
    if (IsUsable(socket))
        ::close(Fd(socket));
}

} // namespace kestro::platform

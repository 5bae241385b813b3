// UDP and TCP sockets over BSD sockets. Every call is retried when a signal interrupts it, so
// a host process with signal handlers sees the same outcomes as one without.
#include "portable/socket_calls.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestro::platform::native {
namespace {

int Fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

long long MonotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for events on fd, at most milliseconds (negative: without a limit), through any signal.
// poll rather than select: select cannot watch a descriptor numbered FD_SETSIZE or above, which
// a busy host process may well hand out.
WaitResult PollFor(int fd, short events, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + (milliseconds < 0 ? 0 : milliseconds);
    pollfd entry{fd, events, 0};
    for (;;) {
        long long slice = -1;
        if (milliseconds >= 0) {
            const long long left = deadline - MonotonicMilliseconds();
            slice = left < 0 ? 0 : (left > 0x7fffffff ? 0x7fffffff : left);
        }
        const int ready = poll(&entry, 1, static_cast<int>(slice));
        if (ready > 0)
            return entry.revents & POLLNVAL ? WaitResult::Failed : WaitResult::Ready;
        if (ready == 0 && deadline - MonotonicMilliseconds() <= 0)
            return WaitResult::TimedOut;
        if (ready < 0 && errno != EINTR)
            return WaitResult::Failed;
    }
}

// A connect under way in the background (non-blocking, or interrupted by a signal): wait for
// its outcome, which the socket then holds as its pending error.
bool FinishConnect(int fd, long long milliseconds) {
    if (PollFor(fd, POLLOUT, milliseconds) != WaitResult::Ready)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

sockaddr_in PeerAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(address);
    peer.sin_port = htons(port);
    return peer;
}

timeval TimeValue(unsigned milliseconds) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return value;
}

} // namespace

bool IsUsable(SocketHandle socket) {
    return socket >= 0 && socket <= 0x7fffffff;
}

// BSD sockets take any size in one call.
const std::size_t kMaxTransfer = SIZE_MAX;

SocketHandle OpenSocket(SocketKind kind) {
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : fd;
}

bool Connect(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
    const sockaddr_in peer = PeerAddress(address, port);
    if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return true;
    return errno == EINTR && FinishConnect(Fd(socket), -1);
}

bool ConnectWithin(SocketHandle socket, std::uint32_t address, std::uint16_t port,
                   unsigned milliseconds) {
    // Non-blocking only for the connect itself: the callers' sends and receives block.
    const int fd = Fd(socket);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const sockaddr_in peer = PeerAddress(address, port);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    if (!connected && (errno == EINPROGRESS || errno == EINTR))
        connected = FinishConnect(fd, milliseconds);
    return fcntl(fd, F_SETFL, flags) == 0 && connected;
}

bool SetTimeLimits(SocketHandle socket, unsigned milliseconds) {
    const timeval limit = TimeValue(milliseconds);
    return setsockopt(Fd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

long SendOnce(SocketHandle socket, const void* data, std::size_t length) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL: a peer that went away must not end the host process with SIGPIPE.
        sent = ::send(Fd(socket), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

long ReceiveOnce(SocketHandle socket, void* buffer, std::size_t capacity) {
    ssize_t got;
    do {
        got = ::recv(Fd(socket), buffer, capacity, 0);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

WaitResult WaitForInputOn(SocketHandle socket, unsigned milliseconds) {
    // An error pending counts as ready too: the receive reports it.
    return PollFor(Fd(socket), POLLIN, milliseconds);
}

void Close(SocketHandle socket) {
    ::close(Fd(socket));
}

} // namespace kestro::platform::native

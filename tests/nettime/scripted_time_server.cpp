#include "scripted_time_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kestro::testing {

ScriptedTimeServer::ScriptedTimeServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof self;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    port_ = ntohs(self.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

ScriptedTimeServer::~ScriptedTimeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void ScriptedTimeServer::Serve() {
    while (!stop_) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 50) != 1)
            continue;
        Bytes request(512);
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const ssize_t got = recvfrom(fd_, request.data(), request.size(), 0,
                                     reinterpret_cast<sockaddr*>(&client), &length);
        if (got < 0)
            continue;
        request.resize(static_cast<std::size_t>(got));
        ++requests_;
        if (script_)
            script_(*this, request, client);
    }
}

void ScriptedTimeServer::ReplyTo(const sockaddr_in& client, const Bytes& bytes) const {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
}

Bytes ScriptedTimeServer::Reply(const Bytes& request, nettime::NetTimeStamp receive,
                                nettime::NetTimeStamp transmit, std::size_t length) {
    Bytes full(68, 0);
    full[0] = 0x1C; // leap indicator 0, version 3, mode 4 (server)
    full[1] = 1;
    if (request.size() >= 48)
        std::copy(request.begin() + 40, request.begin() + 48, full.begin() + 24);
    receive.ToWire(full.data() + 32);
    transmit.ToWire(full.data() + 40);
    full.resize(std::min<std::size_t>(length, full.size()));
    return full;
}

bool SendFrom(std::uint32_t fromAddress, const sockaddr_in& client, const Bytes& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(fromAddress);
    const bool sent =
        bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
               sizeof client) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return sent;
}

} // namespace kestro::testing

/*
 * Puts BSD sockets and Winsock behind a few helpers of the same names, so the server below them is
 * written once. The constructor binds the socket and learns its port before it starts the thread.
 * That thread runs Serve, which hands each datagram to the script, and the script answers through
 * ReplyTo on the same socket. The stop flag and the request counter are atomic because the thread
 * that owns the server and the serving thread both use them; the socket is opened before the
 * serving thread starts and closed after it is joined.
 */
#include "scripted_time_server.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kestro::testing {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
using socklen_t = int;
void CloseSocket(Socket s) {
    ::closesocket(s);
}
// Readable within milliseconds.
bool Readable(Socket s, int milliseconds) {
    WSAPOLLFD entry{s, POLLRDNORM, 0};
    return WSAPoll(&entry, 1, milliseconds) == 1;
}
// Winsock is started for as long as the server lives (the client under test starts its own).
void StartSockets() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}
void StopSockets() {
    WSACleanup();
}
// Winsock takes char pointers and int lengths where BSD sockets take void pointers and size_t, so
// these overloads let the calls below read the same on both.
const char* Data(const Bytes& bytes) {
    return reinterpret_cast<const char*>(bytes.data());
}
char* Data(Bytes& bytes) {
    return reinterpret_cast<char*>(bytes.data());
}
int Size(const Bytes& bytes) {
    return static_cast<int>(bytes.size());
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) {
    ::close(s);
}
bool Readable(Socket s, int milliseconds) {
    pollfd entry{s, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1;
}
void StartSockets() {}
void StopSockets() {}
const unsigned char* Data(const Bytes& bytes) {
    return bytes.data();
}
unsigned char* Data(Bytes& bytes) {
    return bytes.data();
}
std::size_t Size(const Bytes& bytes) {
    return bytes.size();
}
#endif

Socket OpenUdp() {
#ifdef _WIN32
    return ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#else
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
}

} // namespace

ScriptedTimeServer::ScriptedTimeServer(Script script) : script_(std::move(script)) {
    StartSockets();
    fd_ = OpenUdp();
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in self is still zero, so bind picks a free one, and getsockname writes the chosen
    // port back into self.
    socklen_t length = sizeof self;
    if (fd_ == kNoSocket || bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
        // A constructor that throws gets no destructor call, so the socket and Winsock are
        // released here.
        if (fd_ != kNoSocket)
            CloseSocket(fd_);
        StopSockets();
        throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
    }
    port_ = ntohs(self.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

ScriptedTimeServer::~ScriptedTimeServer() {
    // The flag must be set before the join, or Serve would never return, and the socket must
    // outlive the thread that polls it.
    stop_ = true;
    thread_.join();
    CloseSocket(fd_);
    StopSockets();
}

void ScriptedTimeServer::Serve() {
    while (!stop_) {
        // Waiting at most 50 ms at a time keeps the loop from blocking in recvfrom, so the
        // destructor's flag is soon noticed.
        if (!Readable(fd_, 50))
            continue;
        Bytes request(512);
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const auto got = recvfrom(fd_, Data(request), Size(request), 0,
                                  reinterpret_cast<sockaddr*>(&client), &length);
        if (got < 0)
            continue;
        request.resize(static_cast<std::size_t>(got));
        // Counted before the script runs, so a client that has its reply already finds its request
        // in the count. An empty script counts requests and answers none.
        ++requests_;
        if (script_)
            script_(*this, request, client);
    }
}

void ScriptedTimeServer::ReplyTo(const sockaddr_in& client, const Bytes& bytes) const {
    sendto(fd_, Data(bytes), Size(bytes), 0, reinterpret_cast<const sockaddr*>(&client),
           sizeof client);
}

Bytes ScriptedTimeServer::Reply(const Bytes& request, nettime::NetTimeStamp receive,
                                nettime::NetTimeStamp transmit, std::size_t length) {
    Bytes full(68, 0);
    full[0] = 0x1C; // leap indicator 0, version 3, mode 4 (server)
    full[1] = 1;
    // A request too short to hold a transmit time leaves the originate zero.
    if (request.size() >= 48)
        std::copy(request.begin() + 40, request.begin() + 48, full.begin() + 24);
    receive.ToWire(full.data() + 32);
    transmit.ToWire(full.data() + 40);
    full.resize(std::min<std::size_t>(length, full.size()));
    return full;
}

bool SendFrom(std::uint32_t fromAddress, const sockaddr_in& client, const Bytes& bytes) {
    const Socket fd = OpenUdp();
    if (fd == kNoSocket)
        return false;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(fromAddress);
    // A failed sendto returns -1, which as a size_t is the largest value and so never equals the
    // size of the datagram.
    const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                      static_cast<std::size_t>(sendto(fd, Data(bytes), Size(bytes), 0,
                                                      reinterpret_cast<const sockaddr*>(&client),
                                                      sizeof client)) == bytes.size();
    CloseSocket(fd);
    return sent;
}

} // namespace kestro::testing

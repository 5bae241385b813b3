// The socket seam on loopback: resolution, datagram and stream sockets, against peers made
// with the BSD socket calls directly.
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/platform/net.h"
#include "name_lookups.h"

namespace kestro::platform {
namespace {

using kestro::testing::NameLookups;

constexpr std::uint32_t kLoopback = 0x7F000001;

// A socket of the given type bound to 127.0.0.1 on a free port (listening, for streams).
struct Peer {
    // The port is left at 0 for bind, which makes the kernel pick a free one, and getsockname then
    // reads back which it was. For streams the listen queue lets a client finish connecting before
    // anyone calls accept, so one thread can do both in turn.
    explicit Peer(int type) {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(kLoopback);
        socklen_t length = sizeof self;
        bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
        if (type == SOCK_STREAM)
            listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
        port = ntohs(self.sin_port);
    }
    ~Peer() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// Checks both the address and how it was found: numeric forms must be converted without calling
// getaddrinfo, and an empty or null host must fail without calling it.
TEST(NetSocketTest, Resolution) {
    struct Case {
        const char* host;
        bool resolved;
        std::uint32_t address;
        bool lookedUp;
    };
    const Case cases[] = {
        {"127.0.0.1", true, kLoopback, false},
        {"192.0.2.17", true, 0xC0000211, false},
        {"255.255.255.255", true, 0xFFFFFFFF, false},
        {"127.1", true, kLoopback, false}, // the short forms inet_addr takes
        {"localhost", true, kLoopback, true},
        {"host.kestro.invalid", false, 0, true},
        {"", false, 0, false},
        {nullptr, false, 0, false},
    };
    for (const auto& c : cases) {
        // Clears the count left by the previous row, so that Count below speaks for this host
        // alone.
        NameLookups::Reset();
        std::uint32_t address = 0;
        const char* what = c.host ? c.host : "(null)";
        EXPECT_EQ(ResolveIPv4(c.host, address), c.resolved) << what;
        if (c.resolved) {
            EXPECT_EQ(address, c.address) << what;
        }
        EXPECT_EQ(NameLookups::Count() > 0, c.lookedUp) << what;
    }
    NetworkVersion granted{};
    ASSERT_TRUE(StartNetwork({1, 1}, granted));
    EXPECT_EQ(granted.major, 1u);
    EXPECT_EQ(granted.minor, 1u);
    StopNetwork();
}

TEST(NetSocketTest, DatagramsAreCutToTheCapacityAndWaitsTimeOut) {
    Peer server(SOCK_DGRAM);
    const SocketHandle socket = OpenDatagramSocket();
    ASSERT_NE(socket, kNoSocket);
    // Connecting a datagram socket only fixes its peer and sends nothing, so the wait that follows
    // has nothing to find and must run out its 50 ms.
    ASSERT_TRUE(ConnectSocket(socket, kLoopback, server.port));
    EXPECT_EQ(WaitForInput(socket, 50), WaitResult::TimedOut);

    ASSERT_TRUE(SendDatagram(socket, "ping", 4));
    char request[16];
    sockaddr_in client{};
    socklen_t length = sizeof client;
    // The client's port was picked by the kernel, so the server learns where to send its reply
    // from the sender address of this request.
    ASSERT_EQ(recvfrom(server.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client),
                       &length),
              4);
    const std::vector<char> big(200, 'z');
    sendto(server.fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&client), length);

    EXPECT_EQ(WaitForInput(socket, 1000), WaitResult::Ready);
    char buffer[80];
    // Marks the buffer so that the byte just past the capacity can be checked: of the 200 bytes
    // sent, 68 may land at 0 to 67, and offset 68 must still hold '#'.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_EQ(Receive(socket, buffer, 68), 68);
    EXPECT_EQ(buffer[67], 'z');
    EXPECT_EQ(buffer[68], '#');
    CloseSocket(socket);
    EXPECT_EQ(WaitForInput(kNoSocket, 10), WaitResult::Failed);
    EXPECT_EQ(Receive(kNoSocket, buffer, sizeof buffer), -1);
}

TEST(NetSocketTest, StreamsSendEverythingAndSeeThePeerClose) {
    Peer listener(SOCK_STREAM);
    const SocketHandle socket = OpenStreamSocket();
    ASSERT_NE(socket, kNoSocket);
    ASSERT_TRUE(ConnectSocket(socket, kLoopback, listener.port));
    const int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    // More than the socket buffers hold, so it goes out in several sends while the peer reads.
    std::vector<unsigned char> data(8u << 20);
    // The pattern repeats only every 256 bytes, so most lost, doubled or swapped pieces would show
    // up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> received;
    // The peer has to read while SendAll is running. With nobody reading, the socket buffers would
    // fill up and a blocking send would wait forever.
    std::thread reader([&] {
        unsigned char chunk[65536];
        ssize_t got;
        while (received.size() < data.size() && (got = recv(peer, chunk, sizeof chunk, 0)) > 0)
            received.insert(received.end(), chunk, chunk + got);
    });
    EXPECT_TRUE(SendAll(socket, data.data(), data.size()));
    // The thread appends to received, so it must have ended before the comparison reads it.
    reader.join();
    EXPECT_EQ(received, data);

    send(peer, "0123456789", 10, 0);
    char buffer[8];
    std::size_t total = 0;
    // A stream keeps no message boundaries, so the ten bytes may arrive in pieces of any size up
    // to 4, such as 4, 4 and 2, and the loop adds them up.
    while (total < 10) {
        const long got = Receive(socket, buffer, 4); // never more than asked for
        ASSERT_GT(got, 0);
        ASSERT_LE(got, 4);
        total += static_cast<std::size_t>(got);
    }
    ::close(peer);
    // With all ten bytes read and the peer closed, 0 marks the end of the stream, as distinct from
    // the -1 of a failure.
    EXPECT_EQ(Receive(socket, buffer, sizeof buffer), 0);

    // Writing to a peer that has gone fails; it must not end the process with SIGPIPE.
    bool failed = false;
    // The first send after the close can still succeed, because the kernel accepts the bytes
    // before the peer's reset arrives. Repeating it for up to about half a second gives the reset
    // time to come in.
    for (int i = 0; i < 100 && !failed; ++i) {
        failed = !SendAll(socket, data.data(), 1024);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
    CloseSocket(socket);
}

TEST(NetSocketTest, ConnectingToAClosedPortFails) {
    std::uint16_t port;
    {
        // Borrows a free port and gives it up at the end of the block, which leaves a port number
        // where nothing listens.
        Peer gone(SOCK_STREAM);
        port = gone.port;
    }
    const SocketHandle socket = OpenStreamSocket();
    ASSERT_NE(socket, kNoSocket);
    EXPECT_FALSE(ConnectSocket(socket, kLoopback, port));
    CloseSocket(socket);
    EXPECT_FALSE(ConnectSocket(kNoSocket, kLoopback, port));
    EXPECT_FALSE(SendAll(kNoSocket, "x", 1));
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A connect with a limit: made at once where a peer listens, refused at once where none does,
// given up at the limit where the peer's connection queue is full and nothing answers. The
// socket is blocking again afterwards.
TEST(NetSocketTest, ConnectingWithALimit) {
    Peer listener(SOCK_STREAM);
    SocketHandle socket = OpenStreamSocket();
    ASSERT_TRUE(ConnectSocket(socket, kLoopback, listener.port, 1000));
    const int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The byte is sent 300 ms after the connect. If the limited connect had left the socket
    // non-blocking, the receive would find nothing and return -1 at once.
    std::thread later([peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send(peer, "x", 1, 0);
    });
    char byte = 0;
    EXPECT_EQ(Receive(socket, &byte, 1), 1) << "a blocking receive waits for the byte";
    // The thread still uses peer, so it must end before that descriptor is closed.
    later.join();
    ::close(peer);
    CloseSocket(socket);

    std::uint16_t closedPort;
    {
        Peer gone(SOCK_STREAM);
        closedPort = gone.port;
    }
    socket = OpenStreamSocket();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectSocket(socket, kLoopback, closedPort, 5000));
    // Far below the 5000 ms limit, which shows that the refusal itself ended the connect and not
    // the timeout.
    EXPECT_LT(SecondsSince(started), 1.0);
    CloseSocket(socket);

    Peer full(SOCK_STREAM);
    // A second listen on a listening socket changes its queue length, here from 4 down to 0.
    // Nobody accepts from this peer, so the few connections that fit stay in the queue.
    listen(full.fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    at.sin_port = htons(full.port);
    int fillers[4];
    for (int& fd : fillers) {
        // Non-blocking, so that the fillers that find the queue full don't stall the test in
        // connect.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    // Gives the fillers' handshakes time to finish and take up the queue before the measured
    // connect starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket = OpenStreamSocket();
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectSocket(socket, kLoopback, full.port, 700));
    const double took = SecondsSince(started);
    // The limit is 700 ms. The lower bound leaves a little room for timer rounding, and the upper
    // one allows for a busy machine.
    EXPECT_GE(took, 0.65);
    EXPECT_LT(took, 1.7);
    CloseSocket(socket);
    for (int fd : fillers)
        ::close(fd);
    EXPECT_FALSE(ConnectSocket(kNoSocket, kLoopback, full.port, 100));
}

// The peer stays connected but silent, so the receive must end with -1 after about 400 ms; a 0
// would wrongly report that the peer had closed. Running into the limit must not spoil the
// connection, which is why a send is tried afterwards.
TEST(NetSocketTest, ATransferLimitEndsAReceiveThatGetsNothing) {
    Peer listener(SOCK_STREAM);
    const SocketHandle socket = OpenStreamSocket();
    ASSERT_TRUE(ConnectSocket(socket, kLoopback, listener.port));
    const int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_TRUE(SetTransferTimeLimit(socket, 400));
    char buffer[4];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(socket, buffer, sizeof buffer), -1);
    const double took = SecondsSince(started);
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 1.4);
    EXPECT_TRUE(SendAll(socket, "ok", 2));
    ::close(peer);
    CloseSocket(socket);
    EXPECT_FALSE(SetTransferTimeLimit(kNoSocket, 400));
}

} // namespace
} // namespace kestro::platform

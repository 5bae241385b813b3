// The network time query against a time server that answers with any datagram: a responder on
// 127.0.0.1 (an ephemeral port, never port 123 and never another host) sends the fuzz input as
// its reply. The query must answer 0 with a real calendar time exactly when the datagram is an
// answer to the request (checked here from the bytes, by RFC 4330's rules), 201 otherwise, and
// never read past the datagram.
//
// Input: flags (bit 0: the responder writes the request's transmit time into the reply's
// originate field, as a real server does), then the datagram. An empty input is an empty
// datagram.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestro/nettime/query_network_time.h"
#include "support/fuzz_check.h"

namespace {

class Responder {
  public:
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        FUZZ_CHECK(fd_ >= 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        socklen_t len = sizeof addr;
        FUZZ_CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { Serve(); }).detach();
    }
    unsigned short Port() const { return port_; }
    void SetReply(const uint8_t* data, size_t size, bool echoTransmit) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_.assign(data, data + size);
        echo_ = echoTransmit;
        request_.clear();
    }
    // The last request received, whole.
    std::vector<unsigned char> Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

  private:
    void Serve() {
        for (;;) {
            unsigned char request[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0)
                continue;
            std::vector<unsigned char> reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request_.assign(request, request + n);
                reply = reply_;
                if (echo_ && n >= 48)
                    for (std::size_t i = 0; i < 8 && 24 + i < reply.size(); ++i)
                        reply[24 + i] = request[40 + i];
            }
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::vector<unsigned char> reply_;
    std::vector<unsigned char> request_;
    bool echo_ = false;
};

// Whether a client following RFC 4330 takes the datagram as the answer to request.
bool IsAnswer(const std::vector<unsigned char>& reply, const std::vector<unsigned char>& request) {
    if (reply.size() < 48 || request.size() < 48)
        return false;
    const int leap = reply[0] >> 6, version = (reply[0] >> 3) & 7, mode = reply[0] & 7;
    bool originateMatches = true, transmitSet = false;
    for (int i = 0; i < 8; ++i) {
        originateMatches = originateMatches && reply[24 + i] == request[40 + i];
        transmitSet = transmitSet || reply[40 + i] != 0;
    }
    return mode == 4 && version >= 1 && version <= 4 && leap != 3 && reply[1] >= 1 &&
           reply[1] <= 15 && originateMatches && transmitSet;
}

struct Setup {
    Responder responder;
    std::string directory;
    Setup() {
        directory = kestro::fuzz::ScratchDir().string();
        std::ofstream(directory + "/" + kestro::nettime::kConfigurationFileName)
            << "[Environment]\nNTPServer=127.0.0.1\n";
    }
};

Setup& TheSetup() {
    static Setup* setup = new Setup; // the responder's thread outlives every execution
    return *setup;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024)
        return 0;
    Setup& setup = TheSetup();
    const bool echo = size > 0 && (data[0] & 1);
    const uint8_t* datagram = size > 0 ? data + 1 : data;
    const size_t length = size > 0 ? size - 1 : 0;
    setup.responder.SetReply(datagram, length, echo);
    kestro::nettime::NetworkTime t;
    const int r =
        kestro::nettime::QueryNetworkTimeAt(setup.directory.c_str(), setup.responder.Port(), t);
    // The datagram as the client received it: cut to the 68 bytes it reads.
    std::vector<unsigned char> reply(datagram, datagram + std::min<size_t>(length, 68));
    const std::vector<unsigned char> request = setup.responder.Request();
    if (echo && request.size() >= 48)
        for (std::size_t i = 0; i < 8 && 24 + i < reply.size(); ++i)
            reply[24 + i] = request[40 + i];
    if (!IsAnswer(reply, request)) {
        FUZZ_CHECK(r == 201);
        FUZZ_CHECK(t.text[0] == 0);
        return 0;
    }
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
    FUZZ_CHECK(t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60);
    FUZZ_CHECK(t.second >= 0 && t.second < 60);
    FUZZ_CHECK(t.year >= 1900 && t.year <= 2036);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    FUZZ_CHECK(std::strcmp(text, t.text) == 0);
    return 0;
}

// The SNTP client believes only a datagram that answers its request (the client checks of
// RFC 4330), against a scripted responder on loopback. The same cases run natively and, built
// for Windows, under Wine.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixed_clock.h"
#include "kestro/nettime/query_network_time.h"
#include "kestro/nettime/time_server_client.h"
#include "scripted_time_server.h"
#include "temp_dir.h"

namespace kestro::nettime {
namespace {

using testing::Bytes;
using testing::FixedClock;
using testing::ScriptedTimeServer;
using testing::TempDir;

const platform::CalendarTime kMorning{2026, 3, 9, 8, 30, 0, 0};

// Byte 0 of the header: leap indicator, version, mode.
unsigned char Header(unsigned leap, unsigned version, unsigned mode) {
    return static_cast<unsigned char>(leap << 6 | version << 3 | mode);
}

struct Row {
    const char* what;
    std::function<void(Bytes&)> change; // applied to a good 48-byte reply
    bool answered;
};

const Row kRows[] = {
    {"a good reply", [](Bytes&) {}, true},
    {"a good reply with a key identifier and digest", [](Bytes& r) { r.resize(68, 0xA5); }, true},
    {"100 bytes, of which 68 are read", [](Bytes& r) { r.resize(100, 0xEE); }, true},
    {"version 1", [](Bytes& r) { r[0] = Header(0, 1, 4); }, true},
    {"version 4", [](Bytes& r) { r[0] = Header(0, 4, 4); }, true},
    {"a leap second announced", [](Bytes& r) { r[0] = Header(1, 3, 4); }, true},
    {"stratum 15", [](Bytes& r) { r[1] = 15; }, true},
    {"one byte", [](Bytes& r) { r.resize(1); }, false},
    {"47 bytes", [](Bytes& r) { r.resize(47); }, false},
    {"mode 3 (a client's request)", [](Bytes& r) { r[0] = Header(0, 3, 3); }, false},
    {"mode 5 (broadcast)", [](Bytes& r) { r[0] = Header(0, 3, 5); }, false},
    {"version 0", [](Bytes& r) { r[0] = Header(0, 0, 4); }, false},
    {"version 5", [](Bytes& r) { r[0] = Header(0, 5, 4); }, false},
    {"unsynchronised (leap indicator 3)", [](Bytes& r) { r[0] = Header(3, 3, 4); }, false},
    {"kiss-o'-death (stratum 0, RATE)",
     [](Bytes& r) {
         r[1] = 0;
         std::memcpy(r.data() + 12, "RATE", 4);
     },
     false},
    {"stratum 16", [](Bytes& r) { r[1] = 16; }, false},
    {"an originate that is not our transmit time", [](Bytes& r) { r[31] ^= 0x01; }, false},
    {"a zero transmit time", [](Bytes& r) { std::fill(r.begin() + 40, r.begin() + 48, 0); }, false},
};

// A responder 90 seconds ahead of the test's clock whose replies a row reshapes.
ScriptedTimeServer::Script Responder(const Row& row) {
    return [&row](ScriptedTimeServer& server, const Bytes& request, const sockaddr_in& client) {
        const NetTimeStamp at = NetTimeStamp::FromWire(request.data() + 40).PlusOffset(90);
        Bytes reply = ScriptedTimeServer::Reply(request, at, at);
        row.change(reply);
        server.ReplyTo(client, reply);
    };
}

TEST(SntpReplyChecks, OnlyAnAnswerToOurRequestGivesTheTime) {
    FixedClock clock(kMorning);
    TempDir dir;
    dir.Write("KestroConfiguration.ini", "[Environment]\r\nNTPServer=127.0.0.1\r\n");
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        ScriptedTimeServer server(Responder(row));
        NetworkTime out;
        const auto started = std::chrono::steady_clock::now();
        const int result = QueryNetworkTimeAt(dir.Path().string().c_str(), server.Port(), out);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(server.Requests(), 1);
        // Refused as the reply arrives: the query never outlasts its own limit.
        EXPECT_LT(took.count(), 5.0);
        if (row.answered) {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(out.text, "2026-03-09 08:31:30");
        } else {
            // What a server that never answers gives: the caller sees no new outcome.
            EXPECT_EQ(result, 201);
            EXPECT_STREQ(out.text, "");
            TimeReply reply;
            ScriptedTimeServer again(Responder(row));
            EXPECT_FALSE(TimeServerClient().Query("127.0.0.1", reply, again.Port()));
        }
    }
}

} // namespace
} // namespace kestro::nettime

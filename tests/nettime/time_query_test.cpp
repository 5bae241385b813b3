// The SNTP client and QueryNetworkTimeAt against a scripted time server on loopback.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixed_clock.h"
#include "kestro/nettime/query_network_time.h"
#include "kestro/nettime/time_server_client.h"
#include "name_lookups.h"
#include "scripted_time_server.h"
#include "temp_dir.h"

namespace kestro::nettime {
namespace {

using platform::CalendarTime;
using testing::Bytes;
using testing::FixedClock;
using testing::NameLookups;
using testing::ScriptedTimeServer;
using testing::TempDir;

constexpr std::uint32_t kLoopback2 = 0x7F000002; // 127.0.0.2, another address of loopback

// A server whose clock runs `ahead` seconds ahead of the fixed clock of the test.
ScriptedTimeServer::Script ServerAhead(double ahead) {
    // The offset is captured by value because the script is called after this function has
    // returned.
    return [ahead](ScriptedTimeServer& server, const Bytes& request, const sockaddr_in& client) {
        const NetTimeStamp sent = NetTimeStamp::FromWire(request.data() + 40);
        // Receive and transmit get the same stamp, so with the client's clock standing still the
        // computed offset is exactly the lead.
        const NetTimeStamp at = sent.PlusOffset(ahead);
        server.ReplyTo(client, ScriptedTimeServer::Reply(request, at, at));
    };
}

// A server that answers with its own (the computer's) clock.
void AnswerWithTheClock(ScriptedTimeServer& server, const Bytes& request,
                        const sockaddr_in& client) {
    const NetTimeStamp now = NetTimeStamp::Now();
    server.ReplyTo(client, ScriptedTimeServer::Reply(request, now, now));
}

const CalendarTime kNoon{2026, 12, 22, 12, 0, 0, 0};

TEST(TimeServerClientTest, OneRequestOneReplyAndTheOffset) {
    FixedClock clock(kNoon);
    const NetTimeStamp t = NetTimeStamp::FromCalendar(kNoon);
    // The script runs on the server's thread, so the bytes it saves are guarded against the test's
    // own reading of them.
    std::mutex mutex;
    Bytes seen;
    ScriptedTimeServer server(
        [&](ScriptedTimeServer& s, const Bytes& request, const sockaddr_in& client) {
            {
                std::lock_guard lock(mutex);
                seen = request;
            }
            s.ReplyTo(client,
                      ScriptedTimeServer::Reply(request, t.PlusOffset(3600), t.PlusOffset(3601)));
        });

    TimeServerClient client;
    EXPECT_EQ(client.TimeoutMilliseconds(), 5000u);
    TimeReply reply;
    ASSERT_TRUE(client.Query("127.0.0.1", reply, server.Port()));
    EXPECT_EQ(server.Requests(), 1);

    std::lock_guard lock(mutex);
    Bytes expected(48, 0);
    // 0x1B is leap indicator 0, version 3 (3 << 3 = 24) and mode 3, a client's request. Apart from
    // the transmit time in bytes 40 to 47, the rest must be zero.
    expected[0] = 0x1B;
    t.ToWire(expected.data() + 40);
    EXPECT_EQ(seen, expected);

    EXPECT_EQ(reply.originate, t);
    EXPECT_EQ(reply.receive, t.PlusOffset(3600));
    EXPECT_EQ(reply.transmit, t.PlusOffset(3601));
    EXPECT_EQ(reply.destination, t);
    // The offset is the mean of the two differences: receive minus originate is 3600, transmit
    // minus destination is 3601, and half their sum is 3600.5.
    EXPECT_EQ(reply.offset, 3600.5);
}

// The socket is connected to the server, so a datagram from anyone else, even from another port
// of the server's address, never reaches the client.
TEST(TimeServerClientTest, RepliesFromOtherAddressesAreNotTaken) {
    FixedClock clock(kNoon);
    const NetTimeStamp t = NetTimeStamp::FromCalendar(kNoon);
    std::atomic<bool> otherAddressSent{false};
    std::atomic<bool> otherPortSent{false};
    ScriptedTimeServer server([&](ScriptedTimeServer& s, const Bytes& request,
                                  const sockaddr_in& client) {
        // It echoes the right originate and is well formed, so only its sender gives it away. Were
        // it taken, the offset would be (-7200 + 0) / 2 = -3600 instead of 60.
        const Bytes forged = ScriptedTimeServer::Reply(request, t.PlusOffset(-7200), t);
        otherAddressSent = testing::SendFrom(kLoopback2, client, forged);
        otherPortSent = testing::SendFrom(0x7F000001, client, forged);
        // Gives both foreign datagrams time to arrive first, so that a client which took whatever
        // came first would fail here.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s.ReplyTo(client, ScriptedTimeServer::Reply(request, t.PlusOffset(60), t.PlusOffset(60)));
    });
    TimeReply reply;
    ASSERT_TRUE(TimeServerClient().Query("127.0.0.1", reply, server.Port()));
    // Without these two checks the test could pass with no foreign datagram ever sent.
    EXPECT_TRUE(otherAddressSent);
    EXPECT_TRUE(otherPortSent);
    EXPECT_EQ(reply.receive, t.PlusOffset(60));
    EXPECT_EQ(reply.offset, 60.0);
}

class QueryNetworkTimeTest : public ::testing::Test {
  protected:
    // The lookup records are reached through static calls, not through an object of the test, so
    // they are cleared on both sides to keep one test's redirects and counts out of the next.
    void SetUp() override { NameLookups::Reset(); }
    void TearDown() override { NameLookups::Reset(); }

    void Configure(const std::string& server) {
        dir_.Write("KestroConfiguration.ini", "[Environment]\r\nNTPServer=" + server + "\r\n");
    }
    int Query(unsigned short port, NetworkTime& out) {
        return QueryNetworkTimeAt(dir_.Path().c_str(), port, out);
    }

    TempDir dir_;
};

TEST_F(QueryNetworkTimeTest, AServerThatNeverAnswersFailsAfterTheTimeout) {
    // With a null script the server still receives and counts the request but sends nothing back.
    ScriptedTimeServer silent(nullptr);
    Configure("127.0.0.1");
    NetworkTime out;
    // Filled with junk so that the empty text and the zero second at the end show that the failed
    // query cleared them.
    std::memset(&out, 0x55, sizeof out);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(silent.Port(), out), 201);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    std::cout << "no reply: the query gave up after " << waited.count() << " s\n";
    // Half a second below the default timeout of 5000 ms, as slack for the timers.
    EXPECT_GE(waited.count(), 4.5);
    EXPECT_EQ(silent.Requests(), 1); // one request, no retry
    EXPECT_STREQ(out.text, "");
    EXPECT_EQ(out.second, 0);
}

TEST_F(QueryNetworkTimeTest, AnUnresolvableNameFailsAtOnce) {
    ScriptedTimeServer server(AnswerWithTheClock);
    // The top-level domain .invalid is reserved never to resolve, so the failure doesn't depend on
    // the network.
    Configure("ntp.kestro.invalid");
    NetworkTime out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Query(server.Port(), out), 201);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    std::cout << "unresolvable name: failed after " << waited.count() << " s\n";
    EXPECT_LT(waited.count(), 4.5); // no wait for a reply
    EXPECT_EQ(NameLookups::Last(), "ntp.kestro.invalid");
    EXPECT_EQ(server.Requests(), 0);
    EXPECT_STREQ(out.text, "");
}

TEST_F(QueryNetworkTimeTest, AddressesAreTakenAsTheyStandAndNamesAreLookedUp) {
    struct Case {
        const char* server;
        bool lookedUp;
    };
    // The second case shows that blanks and quotes around the value are stripped before it is
    // judged to be an address; otherwise it would go to a lookup.
    for (const Case& c :
         {Case{"127.0.0.1", false}, Case{"  '127.0.0.1'  ", false}, Case{"localhost", true}}) {
        NameLookups::Reset();
        ScriptedTimeServer server(AnswerWithTheClock);
        Configure(c.server);
        NetworkTime out;
        EXPECT_EQ(Query(server.Port(), out), 0) << c.server;
        EXPECT_EQ(NameLookups::Count() > 0, c.lookedUp) << c.server;
        EXPECT_EQ(server.Requests(), 1) << c.server;
    }
}

// Without a file, a section or the key, the built-in server is asked. The lookup of its name is
// answered with loopback here, where the scripted server listens.
TEST_F(QueryNetworkTimeTest, WithoutTheSettingTheBuiltInServerIsAsked) {
    EXPECT_STREQ(kDefaultTimeServer, "pool.ntp.org");
    const char* files[] = {nullptr, "[Other]\nNTPServer=127.0.0.9\n", "[Environment]\nX=1\n"};
    for (const char* file : files) {
        NameLookups::Reset();
        NameLookups::Redirect("pool.ntp.org", "127.0.0.1");
        // Removing a file that isn't there is no error, so the first round passes through here
        // too.
        std::filesystem::remove(dir_.Path() / "KestroConfiguration.ini");
        if (file)
            dir_.Write("KestroConfiguration.ini", file);
        ScriptedTimeServer server(AnswerWithTheClock);
        NetworkTime out;
        EXPECT_EQ(Query(server.Port(), out), 0) << (file ? file : "(no file)");
        EXPECT_EQ(NameLookups::Last(), "pool.ntp.org");
        EXPECT_EQ(server.Requests(), 1);
    }
}

TEST_F(QueryNetworkTimeTest, SecondsAreCutNotRounded) {
    // The server's time is 10:20:59.9; rounding would give 10:21:00 and change both the minute and
    // the second.
    FixedClock clock({2026, 12, 22, 10, 20, 59, 0});
    ScriptedTimeServer server(ServerAhead(0.9));
    Configure("127.0.0.1");
    NetworkTime out;
    ASSERT_EQ(Query(server.Port(), out), 0);
    EXPECT_EQ(out.minute, 20);
    EXPECT_EQ(out.second, 59);
    EXPECT_STREQ(out.text, "2026-12-22 10:20:59");
}

TEST_F(QueryNetworkTimeTest, TheServersClockShowsInTheText) {
    FixedClock clock({2013, 4, 16, 5, 5, 9, 0});
    // 9 hours on top of 05:05:09 gives 14:05:09. The one-digit month, minute and second also show
    // that the text pads with zeros while the numeric fields hold plain values.
    ScriptedTimeServer server(ServerAhead(9 * 3600.0));
    Configure("127.0.0.1");
    NetworkTime out;
    ASSERT_EQ(Query(server.Port(), out), 0);
    EXPECT_STREQ(out.text, "2013-04-16 14:05:09");
    EXPECT_EQ(out.year, 2013);
    EXPECT_EQ(out.month, 4);
    EXPECT_EQ(out.day, 16);
    EXPECT_EQ(out.hour, 14);
    EXPECT_EQ(out.minute, 5);
    EXPECT_EQ(out.second, 9);
}

// Formats through the C library, so the expected text owes nothing to the conversions under test.
std::string UtcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// On a computer 9 hours ahead of UTC whose clock agrees with the server, the text is in UTC.
TEST_F(QueryNetworkTimeTest, TheTextIsInUtcWhateverTheLocalZone) {
    const char* zone = std::getenv("TZ");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = zone ? zone : "";
    // POSIX counts zones westward, so -9 means 9 hours ahead of UTC.
    setenv("TZ", "KST-9", 1);
    tzset();
    ScriptedTimeServer server(AnswerWithTheClock);
    Configure("127.0.0.1");
    NetworkTime out;
    const std::time_t before = std::time(nullptr);
    // The result is only kept here and asserted once the zone is restored: a failing ASSERT leaves
    // the test at once and would leave the changed zone to the tests after it.
    const int result = Query(server.Port(), out);
    const std::time_t after = std::time(nullptr);
    if (zone)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(result, 0);
    // A second either side: time() reads a clock that may lag the one the reply is built on,
    // so the answer can already be in the next second.
    bool matched = false;
    // The query may cross a second boundary, so every second from before to after is accepted. A
    // text in local time would be 9 hours off and match none of them.
    for (std::time_t t = before - 1; t <= after + 1; ++t)
        matched = matched || UtcText(t) == out.text;
    EXPECT_TRUE(matched) << out.text << " is not UTC around " << UtcText(before);
}

// The configuration path is built whole, however long the directory; a trailing separator
// gives a doubled one, which names the same file.
TEST_F(QueryNetworkTimeTest, LongAndSeparatorEndedDirectories) {
    std::filesystem::path deep = dir_.Path();
    // Built from names of 50 characters because file systems commonly limit a single name to 255,
    // while the whole path may be longer.
    while (deep.string().size() < 400)
        deep /= std::string(50, 'd');
    std::filesystem::create_directories(deep);
    for (const std::string& directory : {deep.string(), dir_.Path().string() + "/"}) {
        NameLookups::Reset();
        ScriptedTimeServer server(AnswerWithTheClock);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the query reads it.
        std::ofstream(std::filesystem::path(directory) / "KestroConfiguration.ini")
            << "[Environment]\nNTPServer=127.0.0.1\n";
        NetworkTime out;
        EXPECT_EQ(QueryNetworkTimeAt(directory.c_str(), server.Port(), out), 0) << directory;
        EXPECT_EQ(NameLookups::Count(), 0) << directory; // the file's address, not the default
    }
}

} // namespace
} // namespace kestro::nettime

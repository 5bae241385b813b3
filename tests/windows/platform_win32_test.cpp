// The Windows side of the platform seam against the real APIs (under Wine in CI): what the
// portable code relies on from each wrapper.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include "kestro/platform/clock.h"
#include "kestro/platform/codepage.h"
#include "kestro/platform/ini.h"
#include "kestro/platform/net.h"
#include "kestro/platform/paths.h"
#include "kestro/platform/protect.h"
#include "kestro/platform/registry.h"

namespace kestro::platform {
namespace {

// "년", "월", "일" in code page 949 and in UTF-16.
const char kYearMonthDay949[] = "\xB3\xE2\xBF\xF9\xC0\xCF";
// Spelled as escapes so that the compiler's source character set cannot change the expected text.
const char16_t kYearMonthDay[] = u"\uB144\uC6D4\uC77C";

// Cp949ToWide must use page 949 whatever the process runs with, so there is no branch on GetACP
// here; the number is printed only to help explain a failure.
TEST(CodePage, KoreanTextReadsRightOnAnyAnsiCodePage) {
    EXPECT_EQ(Cp949ToWide(kYearMonthDay949), std::u16string(kYearMonthDay)) << "ACP " << GetACP();
}

// Which branch runs depends on the machine, so one run proves only one half of this test.
TEST(CodePage, AnsiRoundTripFollowsTheProcessCodePage) {
    std::vector<char> out;
    if (GetACP() == 949) {
        // Three syllables of two bytes each give 6; the terminator is not counted, although the
        // next check relies on its being there.
        EXPECT_EQ(WideToAnsi(kYearMonthDay, out), 6u);
        EXPECT_STREQ(out.data(), kYearMonthDay949);
        EXPECT_EQ(AnsiToWide(kYearMonthDay949), std::u16string(kYearMonthDay));
    } else {
        // A Western code page has no Hangul: each becomes the default character.
        EXPECT_EQ(WideToAnsi(kYearMonthDay, out), 3u);
        EXPECT_STREQ(out.data(), "???");
        // The same six bytes read through another code page become other characters, which is why
        // Korean text needs Cp949ToWide.
        EXPECT_NE(AnsiToWide(kYearMonthDay949), std::u16string(kYearMonthDay));
    }
}

TEST(CodePage, ConversionStopsAtTheFirstNulAndKeepsReservedRoom) {
    const char16_t text[] = u"abcd\0efgh";
    std::vector<char> out;
    // The text is nine units without its closing NUL, so this reserves 2 * 9 + 2 = 20 bytes: two
    // per unit and two to spare. With that much room the conversion has no reason to reallocate.
    out.reserve(2 * 9 + 2);
    // Kept to prove that the vector did not grow: growing would leave the old copy of the
    // characters behind in freed memory.
    const char* before = out.data();
    EXPECT_EQ(WideToAnsi(text, out), 4u);
    // The vector holds five bytes, the four characters and their NUL, while the returned count is
    // 4. Nothing after the embedded NUL is converted.
    EXPECT_EQ(std::string(out.data(), out.size()), std::string("abcd\0", 5));
    EXPECT_EQ(out.data(), before) << "a secret's buffer must not move";
    // A null text still leaves a lone NUL in the vector, so data() remains usable as a C string;
    // the "abcd" of the call before must be gone.
    EXPECT_EQ(WideToAnsi(nullptr, out), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], '\0');
    // The other direction takes its length from the view, so an embedded NUL is kept and three
    // bytes give three units.
    EXPECT_EQ(AnsiToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(CodePage, AsciiIsTheSameOnEveryCodePage) {
    std::vector<char> out;
    EXPECT_EQ(WideToAnsi(u"OTP-123 ok", out), 10u);
    EXPECT_STREQ(out.data(), "OTP-123 ok");
    EXPECT_EQ(AnsiToWide("OTP-123 ok"), u"OTP-123 ok");
    EXPECT_EQ(AnsiToWide(""), u"");
}

// Gives each test a key of its own under HKEY_CURRENT_USER. The process id keeps parallel runs
// apart, and TearDown removes the whole tree even when an ASSERT ended the test early, so nothing
// is left for a later run to trip over.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = "Software\\KestroWindowsTest\\" + std::to_string(GetCurrentProcessId());
    }
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str()); }
    std::string path_;
};

TEST_F(RegistryTest, ValuesKeysAndErrorsBehaveAsTheSeamPromises) {
    RegistryKey user = RegistryRootKey(RegistryRoot::CurrentUser);
    RegistryKey key = nullptr;
    // Opening must not create the key; the path is still unused at this point.
    EXPECT_EQ(RegistryOpen(user, path_.c_str(), &key), kErrorFileNotFound);
    // One create call makes the missing parents too: Store exists afterwards without having been
    // asked for by itself.
    ASSERT_EQ(RegistryCreate(user, (path_ + "\\Store\\Deep").c_str(), &key), kErrorSuccess);
    RegistryClose(key);
    ASSERT_EQ(RegistryOpen(user, (path_ + "\\Store").c_str(), &key), kErrorSuccess);

    // The zero in the middle and the 21 zeros at the end show that a binary value is stored by its
    // length and not cut at a NUL.
    const unsigned char record[26] = {1, 2, 3, 0, 5};
    ASSERT_EQ(RegistrySetValue(key, "EnvInfo", kRegBinary, record, sizeof record), kErrorSuccess);
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // A null data pointer asks for the type and size alone and counts as success, not as a buffer
    // that is too small.
    EXPECT_EQ(RegistryQueryValue(key, "EnvInfo", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, sizeof record);
    EXPECT_EQ(type, kRegBinary);
    unsigned char small[8];
    size = sizeof small;
    // Two rules in one call: value names ignore case, and a buffer of 8 for 26 bytes gives
    // kErrorMoreData with size set to the 26 needed.
    EXPECT_EQ(RegistryQueryValue(key, "envinfo", &type, small, &size), kErrorMoreData);
    EXPECT_EQ(size, sizeof record);
    unsigned char back[64] = {};
    // size goes in as the capacity and comes out as the length, so it has to be set again before
    // each query.
    size = sizeof back;
    ASSERT_EQ(RegistryQueryValue(key, "EnvInfo", &type, back, &size), kErrorSuccess);
    EXPECT_EQ(std::memcmp(back, record, sizeof record), 0);

    // Starting from 9 shows that the call really wrote both counts.
    std::uint32_t subkeys = 9;
    std::uint32_t values = 9;
    ASSERT_EQ(RegistryQueryInfo(key, &subkeys, &values), kErrorSuccess);
    EXPECT_EQ(subkeys, 1u);
    EXPECT_EQ(values, 1u);
    char name[16];
    EXPECT_EQ(RegistryEnumKey(key, 0, name, sizeof name), kErrorSuccess);
    EXPECT_STREQ(name, "Deep");
    // "Deep" needs five bytes with its NUL; a buffer of 3 must give an error and not a shortened
    // name.
    EXPECT_EQ(RegistryEnumKey(key, 0, name, 3), kErrorMoreData);
    // An index one past the last subkey is how a loop over the keys learns that it is done.
    EXPECT_EQ(RegistryEnumKey(key, 1, name, sizeof name), kErrorNoMoreItems);

    EXPECT_EQ(RegistryDeleteValue(key, "EnvInfo"), kErrorSuccess);
    // Deleting again reports the missing value, which also proves that the first delete took
    // effect.
    EXPECT_EQ(RegistryDeleteValue(key, "EnvInfo"), kErrorFileNotFound);
    size = sizeof back;
    EXPECT_EQ(RegistryQueryValue(key, "EnvInfo", &type, back, &size), kErrorFileNotFound);
    EXPECT_EQ(RegistryDeleteKey(key, "Deep"), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteKey(key, "Deep"), kErrorFileNotFound);
    RegistryClose(key);
}

// Asks for four values in one call, and each must end as a RegistryQueryValue of its own would:
// found, too small, size only and missing.
TEST_F(RegistryTest, SeveralValuesReadAsOneQueryOfEachWould) {
    RegistryKey user = RegistryRootKey(RegistryRoot::CurrentUser);
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryCreate(user, path_.c_str(), &key), kErrorSuccess);
    const unsigned char record[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(RegistrySetValue(key, "VMData", kRegBinary, record, sizeof record), kErrorSuccess);
    // The handle can go now, as RegistryQueryValues takes a root and a path instead of an open
    // key.
    RegistryClose(key);

    unsigned char fits[16] = {};
    unsigned char small[4] = {};
    RegistryValueQuery queries[4];
    queries[0].name = "vmdata";
    queries[0].data = fits;
    queries[0].size = sizeof fits;
    queries[1].name = "VMData";
    queries[1].data = small;
    queries[1].size = sizeof small;
    queries[2].name = "VMData"; // the size only
    queries[3].name = "EnvInfo";
    // Shares the buffer of the first query. The five record bytes end before offset 8, and this
    // value does not exist, so the two do not collide.
    queries[3].data = fits + 8;
    queries[3].size = 8;
    // The call succeeds as soon as the key can be read; a value that is missing or too long shows
    // only in its own result field.
    ASSERT_EQ(RegistryQueryValues(user, path_.c_str(), queries, 4), kErrorSuccess);
    EXPECT_EQ(queries[0].result, kErrorSuccess);
    EXPECT_EQ(queries[0].type, kRegBinary);
    EXPECT_EQ(queries[0].size, sizeof record);
    EXPECT_EQ(std::memcmp(fits, record, sizeof record), 0);
    EXPECT_EQ(queries[1].result, kErrorMoreData);
    EXPECT_EQ(queries[1].size, sizeof record);
    EXPECT_EQ(queries[2].result, kErrorSuccess);
    EXPECT_EQ(queries[2].size, sizeof record);
    EXPECT_EQ(queries[3].result, kErrorFileNotFound);

    // When the key itself is missing, the error is returned and also written to the query, whose
    // result still held success from the call before.
    EXPECT_EQ(RegistryQueryValues(user, (path_ + "\\Missing").c_str(), queries, 1),
              kErrorFileNotFound);
    EXPECT_EQ(queries[0].result, kErrorFileNotFound);
}

TEST_F(RegistryTest, DeletingAKeyWithSubkeysIsRefused) {
    RegistryKey user = RegistryRootKey(RegistryRoot::CurrentUser);
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryCreate(user, (path_ + "\\Parent\\Child").c_str(), &key), kErrorSuccess);
    RegistryClose(key);
    ASSERT_EQ(RegistryOpen(user, path_.c_str(), &key), kErrorSuccess);
    // Only a refusal is asked for, not a particular error code.
    EXPECT_NE(RegistryDeleteKey(key, "Parent"), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteKey(key, ""), kErrorInvalidParameter) << "must not delete itself";
    RegistryClose(key);
    RegistryClose(user); // a root key needs no close, and closing it does no harm
    // Shows both that the refused deletes left the key in place and that the root still works
    // after it was closed.
    EXPECT_EQ(RegistryOpen(user, path_.c_str(), &key), kErrorSuccess);
    RegistryClose(key);
}

TEST(Protect, RoundTripAndDamagedForms) {
    // Seventeen bytes are given and the last three are zero, so a form that stopped at a NUL or
    // dropped trailing zeros would fail the round trip.
    const unsigned char seed[20] = {0x3f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::vector<unsigned char> sealed;
    ASSERT_TRUE(ProtectData(seed, sizeof seed, sealed));
    EXPECT_GT(sealed.size(), sizeof seed);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), seed, seed + sizeof seed), sealed.end())
        << "the seed must not appear in the clear";
    std::vector<unsigned char> opened;
    ASSERT_TRUE(UnprotectData(sealed.data(), sealed.size(), opened));
    EXPECT_EQ(opened, std::vector<unsigned char>(seed, seed + sizeof seed));

    std::vector<unsigned char> damaged = sealed;
    // Flipping a single bit must be enough for the whole form to be refused.
    damaged[damaged.size() - 1] ^= 0x01;
    EXPECT_FALSE(UnprotectData(damaged.data(), damaged.size(), opened));
    // opened still held the seed from the successful call, so a failure has to empty it; a caller
    // that overlooks the result then finds no old secret there.
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(UnprotectData(seed, sizeof seed, opened)) << "not a protected form";
    EXPECT_FALSE(UnprotectData(nullptr, 0, opened));
}

TEST(Ini, NullNamesReadAsMissing) {
    char buffer[16];
    // The default is cut too: its two trailing blanks go, and six characters become the 4
    // returned.
    EXPECT_EQ(ReadProfileString(nullptr, "K", "dflt  ", buffer, sizeof buffer, "C:\\x.ini"), 4u);
    EXPECT_STREQ(buffer, "dflt");
    // A buffer of 5 takes four characters and the NUL; the count returned is what was stored, not
    // the 26 letters of the default.
    EXPECT_EQ(ReadProfileString("S", nullptr, "abcdefghijklmnopqrstuvwxyz", buffer, 5, "C:\\x.ini"),
              4u);
    EXPECT_STREQ(buffer, "abcd");
    // With no room even for a NUL, the result is 0.
    EXPECT_EQ(ReadProfileString("S", "K", "d", buffer, 0, "C:\\x.ini"), 0u);
    EXPECT_EQ(ReadProfileInt(nullptr, "Port", 7, "C:\\x.ini"), 7u);
}

// Starts Winsock before each test and stops it afterwards, so the raw socket calls in the test
// bodies work as well as the seam's. If the start fails, the ASSERT keeps the test body from
// running.
class NetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NetworkVersion granted{};
        ASSERT_TRUE(StartNetwork({2, 2}, granted));
    }
    void TearDown() override { StopNetwork(); }

    // A socket of the test's own, bound to a free loopback port.
    static SOCKET BoundPeer(int type, std::uint16_t& port) {
        SOCKET s = ::socket(AF_INET, type, 0);
        // The port stays 0, which lets the system pick a free one; getsockname then tells which it
        // was, and the caller gets it in host order.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof at;
        if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return INVALID_SOCKET;
        port = ntohs(at.sin_port);
        return s;
    }
};

// A plain TEST, because the fixture would already have started version 2.2. Each start that
// succeeds is paired with its own StopNetwork.
TEST(Net, GrantsTheVersionsTheTokenAsksFor) {
    for (const NetworkVersion asked : {NetworkVersion{1, 1}, NetworkVersion{2, 2}}) {
        NetworkVersion granted{};
        ASSERT_TRUE(StartNetwork(asked, granted));
        EXPECT_EQ(granted.major, asked.major);
        EXPECT_EQ(granted.minor, asked.minor);
        StopNetwork();
    }
}

TEST_F(NetTest, ResolvesNumbersInPlaceAndNamesThroughTheResolver) {
    std::uint32_t address = 0;
    // The address comes back in host order, with 127 in the top byte.
    ASSERT_TRUE(ResolveIPv4("127.0.0.1", address));
    EXPECT_EQ(address, 0x7f000001u);
    // This address has the same bits as inet_addr's error value, so a resolver that relied on that
    // value would wrongly refuse it.
    ASSERT_TRUE(ResolveIPv4("255.255.255.255", address));
    EXPECT_EQ(address, 0xffffffffu);
    ASSERT_TRUE(ResolveIPv4("localhost", address));
    // Checks the first octet alone, as the whole 127 network is loopback.
    EXPECT_EQ(address >> 24, 127u);
    EXPECT_FALSE(ResolveIPv4("", address));
    EXPECT_FALSE(ResolveIPv4(nullptr, address));
    // The .invalid domain is reserved and never resolves, so the answer does not depend on the
    // network.
    EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", address));
}

TEST_F(NetTest, DatagramsArriveCutToTheBufferAndWaitsTimeOut) {
    std::uint16_t port = 0;
    SOCKET peer = BoundPeer(SOCK_DGRAM, port);
    ASSERT_NE(peer, INVALID_SOCKET);
    SocketHandle s = OpenDatagramSocket();
    ASSERT_NE(s, kNoSocket);
    // Connecting a datagram socket sends nothing; it only fixes the peer, so the wait that follows
    // has nothing to find and must run out.
    ASSERT_TRUE(ConnectSocket(s, 0x7f000001u, port));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForInput(s, 200), WaitResult::TimedOut);
    // The bound is 150 ms for a wait of 200, which leaves room for coarse timers but still catches
    // a wait that returns at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));

    char request[48] = {0x1b};
    ASSERT_TRUE(SendDatagram(s, request, sizeof request));
    char got[64];
    sockaddr_in from{};
    int fromLength = sizeof from;
    // The test's socket was never bound by hand, so its address is learned from this datagram and
    // the reply is sent there.
    ASSERT_EQ(::recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
              48);
    const std::string reply(100, 'r');
    ASSERT_EQ(::sendto(peer, reply.data(), 100, 0, reinterpret_cast<sockaddr*>(&from), fromLength),
              100);
    ASSERT_EQ(WaitForInput(s, 2000), WaitResult::Ready);
    char buffer[64] = {};
    // Winsock's own recv reports an error when a datagram is longer than the buffer. The seam must
    // return the 10 bytes that fit instead, and the other 90 are lost.
    EXPECT_EQ(Receive(s, buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'r'));
    CloseSocket(s);
    closesocket(peer);
    // Closing the empty handle must do no harm, and waiting on it must fail rather than look like
    // a timeout.
    CloseSocket(kNoSocket);
    EXPECT_EQ(WaitForInput(kNoSocket, 10), WaitResult::Failed);
}

TEST_F(NetTest, StreamsCarryEveryByteAndReportTheClose) {
    std::uint16_t port = 0;
    SOCKET listener = BoundPeer(SOCK_STREAM, port);
    ASSERT_NE(listener, INVALID_SOCKET);
    ASSERT_EQ(::listen(listener, 1), 0);
    SocketHandle s = OpenStreamSocket();
    // The system completes the connection from the listen queue, so connect and accept can follow
    // each other on one thread.
    ASSERT_TRUE(ConnectSocket(s, 0x7f000001u, port));
    SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    // Larger than the 65536-byte chunk, so the loop below needs at least five reads and the
    // comparison covers the order of the pieces.
    const std::string frame(300000, 'f');
    std::string received;
    ASSERT_TRUE(SendAll(s, frame.data(), frame.size()));
    char chunk[65536];
    while (received.size() < frame.size()) {
        const int got = ::recv(server, chunk, sizeof chunk, 0);
        ASSERT_GT(got, 0);
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, frame);
    ASSERT_EQ(::send(server, "ok", 2, 0), 2);
    closesocket(server);
    char buffer[8];
    // What was sent before the close still arrives; only the next call returns 0, which sets an
    // orderly close apart from the -1 of an error.
    EXPECT_EQ(Receive(s, buffer, sizeof buffer), 2);
    EXPECT_EQ(Receive(s, buffer, sizeof buffer), 0) << "the peer closed";
    CloseSocket(s);
    closesocket(listener);

    // The listener is closed and its port is free again, so the connect must fail.
    SocketHandle refused = OpenStreamSocket();
    EXPECT_FALSE(ConnectSocket(refused, 0x7f000001u, port));
    CloseSocket(refused);
}

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// limits.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The connect with a limit goes through a non-blocking connect and select: made where a peer
// listens (and blocking again afterwards), refused where none does, given up at the limit where
// the peer's connection queue is full.
TEST_F(NetTest, ConnectingWithALimit) {
    std::uint16_t port = 0;
    SOCKET listener = BoundPeer(SOCK_STREAM, port);
    ASSERT_EQ(::listen(listener, 1), 0);
    SocketHandle s = OpenStreamSocket();
    ASSERT_TRUE(ConnectSocket(s, 0x7f000001u, port, 2000));
    SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    char byte = 0;
    // The connection is made but silent, so a timeout is the right answer and not a failure.
    EXPECT_EQ(WaitForInput(s, 100), WaitResult::TimedOut);
    ASSERT_EQ(::send(server, "x", 1, 0), 1);
    // The byte may still be on its way; a socket left non-blocking could return an error here
    // instead of waiting for it.
    EXPECT_EQ(Receive(s, &byte, 1), 1);
    closesocket(server);
    CloseSocket(s);
    closesocket(listener);

    s = OpenStreamSocket();
    EXPECT_FALSE(ConnectSocket(s, 0x7f000001u, port, 5000)) << "nothing listens any more";
    CloseSocket(s);

    SOCKET full = BoundPeer(SOCK_STREAM, port);
    ASSERT_EQ(::listen(full, 0), 0);
    SOCKET fillers[4];
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    // Nobody accepts these connections. They are non-blocking, so the loop does not hang on the
    // ones that find no place in the queue, and their results do not matter.
    for (SOCKET& f : fillers) {
        f = ::socket(AF_INET, SOCK_STREAM, 0);
        u_long nonBlocking = 1;
        ::ioctlsocket(f, FIONBIO, &nonBlocking);
        ::connect(f, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    // Gives the fillers time to take the queue before the timed connect starts.
    Sleep(100);
    s = OpenStreamSocket();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ConnectSocket(s, 0x7f000001u, port, 700));
    const double took = SecondsSince(started);
    // The limit is 700 ms: giving up before 0.65 s would mean a refusal and not the limit, and 1.7
    // s leaves a slow machine a second to spare.
    EXPECT_GE(took, 0.65);
    EXPECT_LT(took, 1.7);
    CloseSocket(s);
    for (SOCKET f : fillers)
        closesocket(f);
    closesocket(full);
}

// SO_RCVTIMEO takes a DWORD of milliseconds here: 400 must mean 400 ms, not 400 s.
TEST_F(NetTest, ATransferLimitEndsAReceiveThatGetsNothing) {
    std::uint16_t port = 0;
    SOCKET listener = BoundPeer(SOCK_STREAM, port);
    ASSERT_EQ(::listen(listener, 1), 0);
    SocketHandle s = OpenStreamSocket();
    ASSERT_TRUE(ConnectSocket(s, 0x7f000001u, port));
    SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_TRUE(SetTransferTimeLimit(s, 400));
    char buffer[4];
    const auto started = std::chrono::steady_clock::now();
    // Running into the limit gives -1, not the 0 that would mean the peer had closed; server is
    // still open here.
    EXPECT_EQ(Receive(s, buffer, sizeof buffer), -1);
    const double took = SecondsSince(started);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 1.4);
    CloseSocket(s);
    closesocket(server);
    closesocket(listener);
    // Without a socket there is nothing to set, and the call must say so.
    EXPECT_FALSE(SetTransferTimeLimit(kNoSocket, 400));
}

TEST(Paths, NameTheHostItsModuleAndTheUser) {
    const std::string host = HostExecutablePath();
    // Makes sure that there is a name in front of the four characters of ".exe", and that the
    // substr below stays within the string.
    ASSERT_GT(host.size(), 4u);
    EXPECT_EQ(host.substr(host.size() - 4), ".exe");
    EXPECT_NE(host.find('\\'), std::string::npos);
    // This program is linked statically: the seam's own module is the program itself.
    EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(&HostExecutablePath)), host);
    EXPECT_EQ(PathSeparator(), '\\');

    const std::string shortHost = ShortPathOf(host);
    EXPECT_EQ(shortHost.find(' '), std::string::npos) << shortHost;
    // The short form must still lead to the same existing file, not merely be free of blanks.
    EXPECT_EQ(GetFileAttributesA(shortHost.c_str()) == INVALID_FILE_ATTRIBUTES, false);
    // A path that does not exist has no short form and comes back unchanged.
    EXPECT_EQ(ShortPathOf("C:\\no\\such\\file.dll"), "C:\\no\\such\\file.dll");

    char directory[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof directory, directory), 0u);
    EXPECT_EQ(CurrentDirectory(), directory);
    EXPECT_FALSE(UserName().empty());
}

TEST(Clock, CalendarReadingsAgreeWithTheSecondsSince1970) {
    const std::int64_t before = UnixTimeNow();
    const CalendarTime utc = SystemTimeNow();
    // The calendar fields go back through Windows' own conversion, which leaves the weekday out of
    // account, so it can stay 0.
    SYSTEMTIME asSystem{};
    asSystem.wYear = static_cast<WORD>(utc.year);
    asSystem.wMonth = static_cast<WORD>(utc.month);
    asSystem.wDay = static_cast<WORD>(utc.day);
    asSystem.wHour = static_cast<WORD>(utc.hour);
    asSystem.wMinute = static_cast<WORD>(utc.minute);
    asSystem.wSecond = static_cast<WORD>(utc.second);
    FILETIME file{};
    ASSERT_TRUE(SystemTimeToFileTime(&asSystem, &file));
    const std::int64_t ticks =
        (static_cast<std::int64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    // A FILETIME counts steps of 100 ns from 1601, so ten million make a second. The 134774 days
    // from 1601 to 1970, at 86400 seconds each, are the 11644473600 taken off.
    const std::int64_t seconds = ticks / 10000000 - 11644473600LL;
    // The two clocks are read one after the other and a second may turn over in between, hence the
    // tolerance.
    EXPECT_LE(std::abs(seconds - before), 2);
    EXPECT_GE(utc.millisecond, 0);
    EXPECT_LT(utc.millisecond, 1000);
    // The offset from UTC depends on the machine, so only a plausible year is checked.
    const CalendarTime local = LocalTimeNow();
    EXPECT_GE(local.year, 2020);
}

} // namespace
} // namespace kestro::platform

// RegisterOTP through the OTPLib function table, with KestroConfiguration.ini beside this test
// program: every row of the result table, the request bytes under a fixed clock, and whole
// token lives against kestro-otpd. These tests share the configuration file and run one at a
// time (RESOURCE_LOCK).
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scripted_server.h"
#include "test_support.h"

namespace registration_test {
namespace {

// SetPin and Fetch are given this same pair throughout, so a passcode of "000000" in these tests
// never comes from a mistyped key or PIN.
const std::u16string kKey = u"ABCDEFGHIJ0123456789";
const std::u16string kPin = u"482913";

// Checks without stopping, so one wrong part does not hide the others. A failure is reported at
// these lines, which is why the loops over rows add a trace naming the row.
void ExpectOutcome(const Outcome& o, const std::u16string& code, const std::u16string& text,
                   int number) {
    EXPECT_EQ(o.number, number);
    EXPECT_EQ(o.code, code);
    EXPECT_EQ(o.description, text);
}

// Success means number 0 with both texts null, which is kept apart from texts that are merely
// empty.
void ExpectRegistered(const Outcome& o) {
    EXPECT_EQ(o.number, 0);
    EXPECT_TRUE(o.codeNull);
    EXPECT_TRUE(o.descriptionNull);
}

// A stream socket bound to 127.0.0.1 at an ephemeral port, which goes to port.
int BoundLoopbackSocket(std::uint16_t& port) {
    // The caller owns the returned descriptor and must close it. The socket is only bound, so a
    // connect to it is refused until the caller listens.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname then has to
    // read back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
    // The socket is closed without ever having listened, so a connect to the number it leaves
    // behind is refused at once instead of waiting.
    std::uint16_t port = 0;
    ::close(BoundLoopbackSocket(port));
    return port;
}

// Accepts one connection on 127.0.0.1 and says nothing on it until HangUp() or destruction.
class SilentServer {
  public:
    SilentServer() {
        // Listening starts here, before the thread does, so a client can connect as soon as the
        // constructor returns, even if accept has not run yet.
        listener_ = BoundLoopbackSocket(port_);
        ::listen(listener_, 1);
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // The accepted connection stays open and unused while the thread waits here; only
            // HangUp() lets it go on to the close the client sees.
            hangUp_.get_future().wait();
            if (fd >= 0)
                ::close(fd);
        });
    }
    // The order matters. HangUp() frees a thread that waits with a connection, the shutdown frees
    // one still in accept, and only then can the join return. The listener is closed last, so its
    // number is not given away while the thread may still use it.
    ~SilentServer() {
        HangUp();
        ::shutdown(listener_, SHUT_RDWR); // wakes an accept that never got a connection
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    void HangUp() {
        // A promise takes its value only once and throws on a second set_value. The flag lets a
        // test hang up early and the destructor call this again. It is not locked, so calls must
        // come from one thread.
        if (!hungUp_) {
            hungUp_ = true;
            hangUp_.set_value();
        }
    }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::promise<void> hangUp_;
    bool hungUp_ = false;
    std::thread thread_;
};

// A listener that never accepts, its connection queue filled: a connect to it is not answered
// (the network layer drops its requests and retries them for a minute or more).
class FullQueueServer {
  public:
    FullQueueServer() {
        listener_ = BoundLoopbackSocket(port_);
        ::listen(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        // The queue is as short as it can be, and four connects are more than it holds. They are
        // non-blocking because those that find it full would otherwise hold up the constructor.
        // The descriptors stay open to keep the places taken.
        for (int& fd : fillers_) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        // The connects return before they are finished; this pause lets them settle, so that the
        // queue is full when the test connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~FullQueueServer() {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    std::uint16_t Port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int fillers_[4] = {-1, -1, -1, -1};
};

// Uses the steady clock, so a change of the system time cannot bend the measured limits.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test gets its own home, configuration and token. home_ stands first, so it is built before
// the token and outlives it.
class RegisterOtp : public ::testing::Test {
  protected:
    void SetUp() override {
        // The configuration file lies beside the program and not in the home, so a leftover would
        // reach the next test. With the error code, the removal does not throw.
        std::error_code ignored;
        std::filesystem::remove(ConfigurationFile::Path(), ignored);
    }
    // Looks only at the two values a registration stores; VMData is left out.
    bool StoreEmpty() { return StoreValue("SharedKey").empty() && StoreValue("EnvInfo").empty(); }
    kestro::testing::UserHome home_;
    ConfigurationFile ini_;
    Token token_;
};

TEST_F(RegisterOtp, WithoutConfigurationTheConnectionFails) {
    ExpectOutcome(token_.Register(u"alice", u"1234567890"), u"CE1001",
                  u"OTP server connection failed", -101);
    // Null texts are not refused on their own: they get as far as the connection and fail there
    // like real ones.
    ExpectOutcome(token_.RegisterNull(), u"CE1001", u"OTP server connection failed", -101);
    EXPECT_TRUE(StoreEmpty());
}

// A name that cannot be resolved gives -100, while an address that cannot be reached gives -101.
// Names under .invalid are reserved and never resolve. The last row leaves out Port, which then
// reads as 0.
TEST_F(RegisterOtp, ConnectionAndNameFailuresFollowTheResultTable) {
    struct Row {
        std::string ini;
        std::u16string code, text;
        int number;
    } rows[] = {
        {ConfigurationFile::ForServer("kestro-otp.invalid", 7100), u"QMT100",
         u"OTP server information error", -100},
        {ConfigurationFile::ForServer("127.0.0.1", ClosedPort()), u"CE1001",
         u"OTP server connection failed", -101},
        {"[OTPServer]\nIP=0.0.0.0\nPort=7100\n", u"CE1001", u"OTP server connection failed", -101},
        {"[OTPServer]\nIP=127.0.0.1\n", u"CE1001", u"OTP server connection failed", -101},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ini);
        ini_.Write(row.ini);
        ExpectOutcome(token_.Register(u"alice", u"1234567890"), row.code, row.text, row.number);
    }
    EXPECT_TRUE(StoreEmpty());
}

TEST_F(RegisterOtp, ServerClosingBeforeFrameOneIsAFailedHandshake) {
    ServerScript script;
    // Present but empty, which differs from leaving it unset: the server sends nothing in place of
    // frame 1 and closes.
    script.frame1Raw = Bytes{};
    LoopbackServer server(script);
    // The port is taken modulo 65536.
    ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port() + 65536ul));
    ExpectOutcome(token_.Register(u"alice", u"1234567890"), u"QMT102",
                  u"OTP security handshake failed", -102);
    EXPECT_TRUE(StoreEmpty());
}

// The code and number are those of a failed handshake, so only the text tells that the exchange
// broke at the reply. The address is given as a name here, which also takes the lookup through a
// case that succeeds.
TEST_F(RegisterOtp, ServerClosingBeforeFrameFourIsABadReplyInKorean) {
    ServerScript script;
    script.frame4Raw = Bytes{};
    LoopbackServer server(script);
    ini_.Write(ConfigurationFile::ForServer("localhost", server.Port()));
    ExpectOutcome(token_.Register(u"alice", u"1234567890"), u"QMT102", ReplyFailedText(), -102);
    EXPECT_TRUE(StoreEmpty());
}

TEST_F(RegisterOtp, SilentServerHoldsUpNoOtherMethod) {
    // The futures outlive the server: if an assertion returns early, the server hangs up first
    // and the registration ends instead of blocking the futures' destructors.
    std::future<Outcome> registration;
    std::future<std::string> passcode;
    SilentServer server;
    ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port()));
    // Uses a token of its own, so whatever the two calls could block each other on is shared by
    // the library and not by one object.
    registration = std::async(std::launch::async, [] {
        Token other;
        return other.Register(u"alice", u"1234567890");
    });
    // Give the registration time to connect and wait for frame 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    passcode = std::async(std::launch::async, [this] { return token_.Fetch(kKey, kPin); });
    // The wait is bounded, so a passcode call stuck behind the registration fails the test instead
    // of hanging it.
    ASSERT_EQ(passcode.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(passcode.get(), "000000");
    // A zero wait only asks for the state. The registration must still be running, or the passcode
    // might simply have come after its end.
    EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    server.HangUp();
    ExpectOutcome(registration.get(), u"QMT102", u"OTP security handshake failed", -102);
    EXPECT_TRUE(StoreEmpty());
}

// A real server listens, so a connection would have succeeded and left its mark. The id is one
// over the 32 bytes of its field, and each text gets its own code and number.
TEST_F(RegisterOtp, TextsTooLongForTheRequestAreRefusedBeforeConnecting) {
    LoopbackServer server(ServerScript{});
    ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port()));
    ExpectOutcome(token_.Register(std::u16string(33, u'u'), u"1234567890"), u"QMT120",
                  u"User identifier too long", -120);
    // 9 Hangul syllables are 18 bytes in the ANSI code page, over the 10 of the field.
    ExpectOutcome(token_.Register(u"alice", u"가나다라마바사아자"), u"QMT121",
                  u"Authorization code too long", -121);
    // Had a client started the handshake, its public value would have been recorded here.
    EXPECT_TRUE(server.Finish().publicValue.empty());
}

TEST_F(RegisterOtp, RequestCarriesLocalDateTimeAndSpaceFilledFields) {
    // The clock is fixed for all rows, which makes the date 130416 and the time 140509 in each
    // request.
    FixedLocalClock clock({2013, 4, 16, 14, 5, 9, 0});
    struct Row {
        std::u16string id, auth;
        bool null;
        std::string idField, authField;
    } rows[] = {
        {u"alice", u"7Q2M9X4K1P", false, "alice", "7Q2M9X4K1P"},
        {u"", u"", false, "", ""},
        {u"", u"", true, "", ""},
        {std::u16string(32, u'z'), u"1", false, std::string(32, 'z'), "1"},
        {u"김철수", u"12", false, "\xB1\xE8\xC3\xB6\xBC\xF6", "12"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.idField);
        ServerScript script;
        // A scripted refusal ends each row after the request has been read and stores nothing. The
        // code and text come back as the server sent them, with -404 for any row.
        script.reply = FailureReply("PB0101", "refused");
        LoopbackServer server(script);
        ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port()));
        const Outcome o = row.null ? token_.RegisterNull() : token_.Register(row.id, row.auth);
        ExpectOutcome(o, u"PB0101", u"refused", -404);
        const ServerSeen& seen = server.Finish();
        // Without a decrypted request the offsets below would be meaningless, so the test stops
        // here.
        ASSERT_TRUE(seen.decrypted);
        const std::string r(seen.request.begin(), seen.request.end());
        ASSERT_EQ(r.size(), 136u);
        // From here the cuts follow each other without a gap, from 4 + 6 = 10 up to 126 + 10 =
        // 136, so each byte of the request is compared.
        EXPECT_EQ(r.substr(0, 4), std::string("\0\0\0\x2A", 4));
        EXPECT_EQ(r.substr(4, 6), "CM0081");
        EXPECT_EQ(r.substr(10, 14), std::string(14, ' '));
        EXPECT_EQ(r.substr(24, 10), "P00generic");
        EXPECT_EQ(r.substr(34, 8), std::string(8, ' '));
        EXPECT_EQ(r.substr(42, 25), "0100016802011212121PB0000");
        EXPECT_EQ(r.substr(67, 6), "130416");
        EXPECT_EQ(r.substr(73, 6), "140509");
        EXPECT_EQ(r.substr(79, 5), "10023");
        EXPECT_EQ(r.substr(84, 10), std::string(10, ' '));
        // The padding is counted in bytes of the converted text: three Hangul syllables take 6,
        // which leaves 26 blanks. Null and empty texts both give a field of blanks only.
        EXPECT_EQ(r.substr(94, 32), row.idField + std::string(32 - row.idField.size(), ' '));
        EXPECT_EQ(r.substr(126, 10), row.authField + std::string(10 - row.authField.size(), ' '));
    }
}

// Timeout= bounds the connect and each frame: a server that accepts and stays silent, stops
// after frame 1, sends half a frame or never answers the connect ends the registration with the
// result a connection or frame that did not arrive has always given, within the limit.
TEST_F(RegisterOtp, StalledServersEndWithinTheTimeout) {
    // Takes a copy and keeps its connection open, so the server's close cannot end the
    // registration and only the time limit can.
    auto held = [](ServerScript s) {
        s.holdOpen = true;
        return s;
    };
    ServerScript silent;
    silent.frame1Raw = Bytes{};
    ServerScript afterFrame1;
    afterFrame1.stopAfterFrame1 = true;
    ServerScript halfFrame1;
    // The header promises 200 bytes and 100 follow, so the client is left waiting in the middle of
    // a body. The half of frame 4 does the same with 88 of 176.
    halfFrame1.frame1Raw = FrameHeader(200, Bytes(100, 1));
    ServerScript halfFrame4;
    halfFrame4.frame4Raw = FrameHeader(176, Bytes(88, 1));
    struct Row {
        const char* name;
        ServerScript script;
        std::u16string text;
    } rows[] = {
        {"accepts and says nothing", held(silent), u"OTP security handshake failed"},
        {"stops after frame 1", held(afterFrame1), ReplyFailedText()},
        {"sends half of frame 1", held(halfFrame1), u"OTP security handshake failed"},
        {"sends half of frame 4", held(halfFrame4), ReplyFailedText()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer server(row.script);
        ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port()) + "Timeout=2\n");
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = token_.Register(u"alice", u"1234567890");
        const double took = SecondsSince(started);
        std::cout << row.name << ": ended after " << took << " s\n";
        ExpectOutcome(o, u"QMT102", row.text, -102);
        // The lower bound shows that the registration waited for its limit of 2 seconds instead of
        // failing at once. The upper one rules out two full waits in a row, which would take 4.
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 3.0);
        EXPECT_TRUE(StoreEmpty());
    }

    // The limit also covers the connect, but there it gives the connection result, -101, and not
    // the -102 of a missing frame.
    FullQueueServer full;
    ini_.Write(ConfigurationFile::ForServer("127.0.0.1", full.Port()) + "Timeout=2\n");
    const auto started = std::chrono::steady_clock::now();
    ExpectOutcome(token_.Register(u"alice", u"1234567890"), u"CE1001",
                  u"OTP server connection failed", -101);
    const double took = SecondsSince(started);
    std::cout << "connection queue full: ended after " << took << " s\n";
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(StoreEmpty());
}

// Timeout=0 keeps the old way: the registration waits for as long as the server holds it.
TEST_F(RegisterOtp, TimeoutZeroWaitsForTheServer) {
    // Declared before the server so that it is destroyed after it: on an early return the server
    // hangs up first, and the future's destructor does not wait for ever.
    std::future<Outcome> registration;
    SilentServer server;
    ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server.Port()) + "Timeout=0\n");
    registration = std::async(std::launch::async, [] {
        Token other;
        return other.Register(u"alice", u"1234567890");
    });
    // Well past a limit of a second or two, and of no limit mistaken for none at all.
    EXPECT_EQ(registration.wait_for(std::chrono::seconds(4)), std::future_status::timeout);
    server.HangUp();
    // Checked before get(), which would otherwise block without limit if the hang-up did not end
    // the registration.
    ASSERT_EQ(registration.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ExpectOutcome(registration.get(), u"QMT102", u"OTP security handshake failed", -102);
    EXPECT_TRUE(StoreEmpty());
}

// Runs the real server program against a user database in the scratch directory of home_, a base
// member and so ready when db_ is set. server_ comes last and is therefore stopped before the home
// goes.
class RegisterOtpWithOtpd : public RegisterOtp {
  protected:
    // The assertion leaves only this helper, not the test that called it. A failed enrolment is
    // reported, but the test runs on.
    void Enroll(const std::string& user, const std::string& code,
                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"enroll", "--db", db_, user, code};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(RunOtpd(args).exitCode, 0);
    }
    // The exit code is the whole answer, so a program that failed for another reason also counts
    // as a passcode not accepted.
    bool Verify(const std::string& user, const std::string& passcode) {
        return RunOtpd({"verify", "--db", db_, user, passcode}).exitCode == 0;
    }
    void Serve(const std::string& group, const std::vector<std::string>& extra = {}) {
        // The small groups keep these tests quick; the server offers them only when told to.
        std::vector<std::string> args{"--group", group, "--allow-weak-group"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The assignment builds the new server before it destroys an old one, so a test that
        // serves repeatedly has to reset server_ in between to avoid two on one database.
        server_ = std::make_unique<OtpdServer>(db_, args);
        // Port 0 stands for a server that did not come up. The check must precede the
        // configuration, which needs the real port.
        ASSERT_NE(server_->Port(), 0);
        ini_.Write(ConfigurationFile::ForServer("127.0.0.1", server_->Port()));
    }
    std::string db_ = (home_.Scratch() / "users.db").string();
    std::unique_ptr<OtpdServer> server_;
};

TEST_F(RegisterOtpWithOtpd, WholeTokenLifeForEveryGroupSize) {
    // P of 64, 128 and 256 bytes.
    for (const char* group : {"modp512", "modp1024", "modp2048"}) {
        SCOPED_TRACE(group);
        // Each group gets its own user, because the database lives through the whole loop and a
        // code that has been used is not accepted again.
        const std::string user = std::string("user-") + group;
        Enroll(user, "7Q2M9X4K1P", {"--label", "Kestro Test", "--step", "30", "--digits", "8"});
        Serve(group);
        // 512 bits is also the lowest limit the configuration can yield, so the smallest group
        // passes without a MinPrimeBits line.
        ExpectRegistered(token_.Register(Wide(user), u"7Q2M9X4K1P"));
        ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
        const std::string passcode = token_.Fetch(kKey, kPin);
        // The 8 digits come from the enrolment and must have reached the token through the
        // registration. They also rule out the six-digit "000000" of a failed fetch.
        EXPECT_EQ(passcode.size(), 8u);
        EXPECT_TRUE(Verify(user, passcode)) << passcode;
        server_.reset();
    }
}

TEST_F(RegisterOtpWithOtpd, ServerRefusalKeepsItsCodeAndLeavesTheStoreAlone) {
    Enroll("alice", "7Q2M9X4K1P");
    // No repeat time, so the used code is refused at once.
    Serve("modp512", {"--retry-seconds", "0"});
    ExpectRegistered(token_.Register(u"alice", u"7Q2M9X4K1P"));
    // Kept from the good registration, to be compared after both refusals.
    const Bytes sharedKey = StoreValue("SharedKey");
    const Bytes envInfo = StoreValue("EnvInfo");
    // An empty value would make the later comparison pass without proving anything.
    ASSERT_FALSE(sharedKey.empty());

    // A code that does not match gives PB0101 and one already used gives PB0102. Both carry -404,
    // so callers have to tell them apart by the code.
    const Outcome wrongCode = token_.Register(u"alice", u"0000000000");
    EXPECT_EQ(wrongCode.number, -404);
    EXPECT_EQ(wrongCode.code, u"PB0101");
    EXPECT_FALSE(wrongCode.description.empty());
    const Outcome usedCode = token_.Register(u"alice", u"7Q2M9X4K1P");
    EXPECT_EQ(usedCode.number, -404);
    EXPECT_EQ(usedCode.code, u"PB0102");
    EXPECT_EQ(StoreValue("SharedKey"), sharedKey);
    EXPECT_EQ(StoreValue("EnvInfo"), envInfo);
}

TEST_F(RegisterOtpWithOtpd, SecondRegistrationReplacesSeedAndEnvInfoAndKeepsVmData) {
    Enroll("alice", "7Q2M9X4K1P", {"--label", "First"});
    Serve("modp512");
    ExpectRegistered(token_.Register(u"alice", u"7Q2M9X4K1P"));
    // The seed has to be read now, because SetPin moves on from this state and leaves SharedKey
    // empty, as checked below.
    const Bytes firstSeed = StoredSeed();
    const Bytes firstEnv = StoreValue("EnvInfo");
    ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
    const Bytes vmData = StoreValue("VMData");
    ASSERT_FALSE(vmData.empty());
    EXPECT_TRUE(StoreValue("SharedKey").empty());

    // The server keeps running while the user is enrolled anew, so it has to see the changed
    // database without a restart.
    Enroll("alice", "K1P7Q2M9X4", {"--replace", "--label", "Second"});
    ExpectRegistered(token_.Register(u"alice", u"K1P7Q2M9X4"));
    const Bytes secondSeed = StoredSeed();
    EXPECT_EQ(secondSeed.size(), 20u);
    EXPECT_NE(secondSeed, firstSeed);
    EXPECT_NE(StoreValue("EnvInfo"), firstEnv);
    // A registration leaves VMData as it was. It still belongs to the old seed, so the old PIN
    // gives only "000000" until SetPin is called again.
    EXPECT_EQ(StoreValue("VMData"), vmData);
    EXPECT_EQ(token_.Fetch(kKey, kPin), "000000");

    ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
    const std::string passcode = token_.Fetch(kKey, kPin);
    EXPECT_NE(passcode, "000000");
    // The server's database now holds the second seed, so a passcode it accepts shows that SetPin
    // took up the new one and not the old.
    EXPECT_TRUE(Verify("alice", passcode)) << passcode;
}

} // namespace
} // namespace registration_test

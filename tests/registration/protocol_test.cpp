// The bytes of the registration protocol without a network: request layout, seed decoding,
// reply reading, frames over an in-memory stream and where the configuration is looked up.
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestro/agent/registration_config.h"
#include "kestro/agent/registration_frames.h"
#include "kestro/agent/registration_protocol.h"
#include "scripted_server.h"
#include "test_support.h"

namespace registration_test {
namespace {

using kestro::agent::kRequestSize;

// Builds one request and hands back all kRequestSize bytes as a string, so a test can compare or
// cut it at fixed offsets. It reports a refused build as a failure, so id and auth must fit their
// fields here.
std::string RequestText(std::string_view id, std::string_view auth,
                        const kestro::platform::CalendarTime& now) {
    unsigned char out[kRequestSize];
    EXPECT_TRUE(kestro::agent::BuildRegistrationRequest(id, auth, now, out));
    // The length is passed because the request starts with zero bytes, at which a plain C string
    // conversion would stop.
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// The request written out by hand from its field table.
std::string ExpectedRequest(const std::string& date, const std::string& time, const std::string& id,
                            const std::string& auth) {
    // The first part needs its explicit length of 4 for the same reason. The pieces up to here add
    // up to 94 bytes: 67 before the date, 6 each for date and time, then 1, 4 and 10. The id
    // therefore starts at offset 94 and the code at 126.
    std::string r = std::string("\0\0\0\x2A", 4) + "CM008" + "1" + std::string(14, ' ') + "P00" +
                    "generic" + std::string(8, ' ') + "010001" + "6802011212121" + "PB0000" + date +
                    time + "1" + "0023" + std::string(10, ' ');
    // The subtraction is unsigned, so an id over 32 bytes would wrap to a huge count instead of
    // giving no padding. The same holds for auth and its 10 bytes below.
    r += id + std::string(32 - id.size(), ' ');
    r += auth + std::string(10 - auth.size(), ' ');
    return r;
}

// The cases cover filled, empty and full-width fields. The year is cut to two digits and each part
// keeps its leading zero, so 2000-01-01 becomes 000101. The 999 in the last case leaves no trace
// in the time, and the non-ASCII id bytes must go through unchanged.
TEST(RegistrationRequest, LaysOutEveryField) {
    const kestro::platform::CalendarTime april{2013, 4, 16, 14, 5, 9, 0};
    const kestro::platform::CalendarTime newYear{2000, 1, 1, 0, 0, 0, 0};
    struct Case {
        kestro::platform::CalendarTime now;
        std::string id, auth, date, time;
    } cases[] = {
        {april, "alice", "7Q2M9X4K1P", "130416", "140509"},
        {april, "", "", "130416", "140509"},
        {newYear, std::string(32, 'u'), "1", "000101", "000000"},
        {{2099, 12, 31, 23, 59, 58, 999}, "\xB1\xE8\xC3\xB6\xBC\xF6", "12345", "991231", "235958"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string request = RequestText(c.id, c.auth, c.now);
        ASSERT_EQ(request.size(), 136u);
        EXPECT_EQ(request, ExpectedRequest(c.date, c.time, c.id, c.auth));
    }
}

// Each text is one byte over its field, 33 for 32 and 11 for 10, while the other one fits, so each
// limit is tested alone.
TEST(RegistrationRequest, RefusesTextsLongerThanTheirFields) {
    const kestro::platform::CalendarTime now{2013, 4, 16, 14, 5, 9, 0};
    unsigned char out[kRequestSize];
    // The filler shows that a refusal leaves the whole buffer untouched: both lengths must be
    // checked before the first byte is written.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_FALSE(kestro::agent::BuildRegistrationRequest(std::string(33, 'u'), "1", now, out));
    EXPECT_FALSE(kestro::agent::BuildRegistrationRequest("alice", std::string(11, '1'), now, out));
    for (unsigned char b : out)
        ASSERT_EQ(b, 0xEE);
}

// Two characters make one byte, the first being the high half. A character without a value zeroes
// only its own half: "9f" gives 0x90, NUL with "F" gives 0x0F, and "fA" gives 0x0A.
TEST(SeedDecoding, OnlyDigitsAndUpperCaseLettersCarryValues) {
    struct Case {
        std::string hex;
        Bytes seed;
    } cases[] = {
        {"00112233445566778899AABBCCDDEEFF0A1B2C3D",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
          0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x0A, 0x1B, 0x2C, 0x3D}},
        // Lower-case letters, other letters, blanks and a NUL all count as 0.
        {std::string("aabbccddeeff0a1b2c3dGgZz  ..", 28) + std::string("9f\0F", 4) + "F0fA1234",
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30,
          0x00, 0x00, 0x00, 0x00, 0x90, 0x0F, 0xF0, 0x0A, 0x12, 0x34}},
    };
    for (const Case& c : cases) {
        // DecodeSeed is given no length, so the text has to be exactly the 40 characters that fill
        // 20 bytes.
        ASSERT_EQ(c.hex.size(), 40u);
        unsigned char seed[20];
        kestro::agent::DecodeSeed(reinterpret_cast<const unsigned char*>(c.hex.data()), seed);
        EXPECT_EQ(Bytes(seed, seed + 20), c.seed) << c.hex;
    }
}

// A reply counts as a success only at exactly 160 bytes, with 159 and 161 refused. A failure is
// read from 94 bytes up, and 160 is still accepted for it, so the length alone cannot tell the two
// kinds apart.
TEST(RegistrationReply, ReadsSuccessFailureAndRefusesWhatDoesNotFit) {
    using Kind = kestro::agent::ParsedReply::Kind;
    // These 25 characters and the digit appended further down make up the 26 bytes compared as
    // envInfo.
    const std::string env = "KESTRO      1006002013041";
    Bytes withZero = FailureReply("PB0101", "Unknown user");
    // The description starts at offset 94. Its byte 7 is the blank in "Unknown user", so the text
    // must end at "Unknown" although "user" still follows.
    withZero[94 + 7] = 0;
    Bytes codeWithZero = FailureReply("PB0101", "x");
    // The code starts at offset 61. Zeroing its third byte leaves "PB", and the description must
    // still be found at its own fixed place.
    codeWithZero[61 + 2] = 0;
    // With no description the reply is 94 bytes, the shortest failure accepted. Dropping one byte
    // gives the longest one that must be malformed.
    const Bytes failure94 = FailureReply("PB0101", "");
    const Bytes failure93(failure94.begin(), failure94.end() - 1);
    Bytes success = SuccessReply("00112233445566778899AABBCCDDEEFF0A1B2C3D", env + "7");
    Bytes longSuccess = success;
    longSuccess.push_back(' ');
    Bytes shortSuccess(success.begin(), success.end() - 1);
    // 94 bytes and 82 of text make 176, which is refused, while 66 of text make 160 and pass.
    Bytes failure176 = FailureReply("PB0199", std::string(82, 'x'));
    struct Case {
        const char* name;
        Bytes reply;
        Kind kind;
        std::string code, description;
    } cases[] = {
        {"success", success, Kind::Registered, "", ""},
        {"failure", FailureReply("PB0101", "Unknown user"), Kind::Refused, "PB0101",
         "Unknown user"},
        {"failure of 94 bytes", FailureReply("PB0103", ""), Kind::Refused, "PB0103", ""},
        {"text ends at a zero", withZero, Kind::Refused, "PB0101", "Unknown"},
        {"code ends at a zero", codeWithZero, Kind::Refused, "PB", "x"},
        {"failure of 160 bytes", FailureReply("PB0199", std::string(66, 'y')), Kind::Refused,
         "PB0199", std::string(66, 'y')},
        {"failure of 93 bytes", failure93, Kind::Malformed, "", ""},
        {"empty", {}, Kind::Malformed, "", ""},
        {"success of 159 bytes", shortSuccess, Kind::Malformed, "", ""},
        {"success of 161 bytes", longSuccess, Kind::Malformed, "", ""},
        {"failure of 176 bytes", failure176, Kind::Malformed, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestro::agent::ParsedReply parsed;
        // For the empty case data() may be null, so the parser has to look at the size before it
        // reads anything.
        kestro::agent::ParseRegistrationReply(c.reply.data(), c.reply.size(), parsed);
        EXPECT_EQ(parsed.kind, c.kind);
        // Code and description are compared for refusals only; for the other kinds this test
        // promises nothing about them.
        if (c.kind == Kind::Refused) {
            EXPECT_EQ(parsed.code, c.code);
            EXPECT_EQ(parsed.description, c.description);
        }
        if (c.kind == Kind::Registered) {
            // The first and last byte are enough to show that all 20 were decoded from the right
            // place, as the hex text starts with 00 and ends with 3D.
            EXPECT_EQ(parsed.seed[0], 0x00);
            EXPECT_EQ(parsed.seed[19], 0x3D);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(parsed.envInfo), 26), env + "7");
        }
    }
}

// Hands out its bytes in pieces of at most `piece`, then reports a close (or an error).
class MemoryStream final : public kestro::agent::ByteStream {
  public:
    MemoryStream(Bytes input, std::size_t piece, bool failAtEnd = false)
        : input_(std::move(input)), piece_(piece), failAtEnd_(failAtEnd) {}
    // Follows the convention of a socket read: a positive count, 0 for a close and -1 for an
    // error. The end is tested first, so an empty input reports it on the first call.
    long Receive(void* buffer, std::size_t capacity) override {
        ++receives_;
        if (pos_ == input_.size())
            return failAtEnd_ ? -1 : 0;
        // The smallest of the three limits wins. With pieces of 3, a reader that wants 4 bytes
        // gets 3 and has to ask again for the last one. A piece of 0 would look like a close.
        const std::size_t n = std::min({capacity, piece_, input_.size() - pos_});
        std::memcpy(buffer, input_.data() + pos_, n);
        pos_ += n;
        return static_cast<long>(n);
    }
    // Collects the bytes of all calls in one run and counts the calls, so a test can tell one
    // write from two with the same bytes.
    bool Send(const void* data, std::size_t length) override {
        const auto* p = static_cast<const unsigned char*>(data);
        sent_.insert(sent_.end(), p, p + length);
        ++sends_;
        return true;
    }
    std::size_t consumed() const { return pos_; }
    const Bytes& sent() const { return sent_; }
    int sends() const { return sends_; }
    int receives() const { return receives_; }

  private:
    Bytes input_;
    std::size_t piece_;
    bool failAtEnd_;
    std::size_t pos_ = 0;
    Bytes sent_;
    int sends_ = 0;
    int receives_ = 0;
};

TEST(Frames, ReassembleAnyPiecesAndRefuseWhatCannotBeWhole) {
    Bytes body1024(1024);
    // The values wrap at 256 and, as 7 is odd, repeat only after 256 bytes, so a piece put a few
    // places off would show.
    for (std::size_t i = 0; i < body1024.size(); ++i)
        body1024[i] = static_cast<unsigned char>(i * 7);
    struct Case {
        const char* name;
        Bytes input;
        std::size_t piece;
        bool failAtEnd;
        bool ok;
        Bytes body;
    } cases[] = {
        {"whole", Frame({1, 2, 3}), 4096, false, true, {1, 2, 3}},
        {"one byte at a time", Frame(body1024), 1, false, true, body1024},
        {"three bytes at a time", Frame({9, 8, 7, 6, 5}), 3, false, true, {9, 8, 7, 6, 5}},
        {"empty body", Frame({}), 1, false, true, {}},
        {"closed before the header", {}, 4, false, false, {}},
        {"closed inside the header", {0, 0, 0}, 1, false, false, {}},
        {"closed inside the body", FrameHeader(200, Bytes(10, 1)), 4096, false, false, {}},
        {"error inside the body", FrameHeader(200, Bytes(10, 1)), 4096, true, false, {}},
        {"over 1024 bytes", Frame(Bytes(1025, 1)), 4096, false, false, {}},
        {"length near 2^32", FrameHeader(0xFFFFFFFFu, Bytes(64, 1)), 4096, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream(c.input, c.piece, c.failAtEnd);
        // The 16 extra bytes are a guard zone behind the capacity, checked after each case.
        unsigned char body[kestro::agent::kFrameCapacity + 16];
        std::memset(body, 0xEE, sizeof body);
        // Starts at a value no case expects, so the 0 wanted after a failure must have been
        // written by ReceiveFrame itself.
        std::size_t length = 99;
        EXPECT_EQ(kestro::agent::ReceiveFrame(stream, body, length), c.ok);
        if (c.ok) {
            EXPECT_EQ(Bytes(body, body + length), c.body);
            EXPECT_EQ(stream.consumed(), c.input.size());
        } else {
            EXPECT_EQ(length, 0u);
        }
        // Nothing is ever written past the 1024-byte buffer.
        for (std::size_t i = kestro::agent::kFrameCapacity; i < sizeof body; ++i)
            ASSERT_EQ(body[i], 0xEE);
    }
}

// The stream would give up to 4096 bytes at once, so a count of 4 shows that the reader asked for
// the header alone and judged the length before going on.
TEST(Frames, OversizeLengthIsRefusedBeforeReadingTheBody) {
    MemoryStream stream(Frame(Bytes(2000, 1)), 4096);
    unsigned char body[kestro::agent::kFrameCapacity];
    std::size_t length = 0;
    EXPECT_FALSE(kestro::agent::ReceiveFrame(stream, body, length));
    EXPECT_EQ(stream.consumed(), 4u);
}

TEST(Frames, SendPutsHeaderAndBodyInOneWrite) {
    MemoryStream stream({}, 1);
    const Bytes body(300, 0x5A);
    EXPECT_TRUE(kestro::agent::SendFrame(stream, body.data(), body.size()));
    EXPECT_EQ(stream.sends(), 1);
    EXPECT_EQ(stream.sent(), Frame(body));

    // Sending counts the 4-byte header against 1024, so 1020 is the longest body that goes out,
    // although receiving takes a body of 1024. The final count of 2 shows that the refused call
    // wrote nothing.
    const Bytes tooLong(1021, 1);
    EXPECT_FALSE(kestro::agent::SendFrame(stream, tooLong.data(), tooLong.size()));
    EXPECT_TRUE(kestro::agent::SendFrame(stream, tooLong.data(), 1020));
    EXPECT_EQ(stream.sends(), 2);
}

// All up to the last slash is kept as it stands and the file name put behind it. A program path
// without a slash names no directory and gives an empty path.
TEST(RegistrationConfiguration, LivesBesideTheHostAndKeepsTheCaseOfItsPath) {
    using kestro::agent::ConfigurationPathFor;
    EXPECT_EQ(ConfigurationPathFor("/opt/Kestro Host/Bin/HostApp"),
              "/opt/Kestro Host/Bin/KestroConfiguration.ini");
    EXPECT_EQ(ConfigurationPathFor("/HostApp"), "/KestroConfiguration.ini");
    EXPECT_EQ(ConfigurationPathFor("HostApp"), "");
    EXPECT_EQ(ConfigurationPathFor(""), "");
}

// A key outside [OTPServer] is ignored, section and key names match in either case, and blanks
// around a value are dropped. The port keeps its low 16 bits: 65536 becomes 0, 70000 becomes 4464
// and -1 becomes 65535.
TEST(RegistrationConfiguration, ReadsAddressAndPortWithTheirDefaults) {
    kestro::testing::UserHome dir;
    const std::string path = (dir.Scratch() / "KestroConfiguration.ini").string();
    struct Case {
        const char* text; // nullptr: no file at all
        std::string host;
        unsigned port;
    } cases[] = {
        {nullptr, "0.0.0.0", 0},
        {"[Other]\nIP=10.0.0.1\n", "0.0.0.0", 0},
        {"[OTPServer]\nIP=otp.example.test\nPort=7100\n", "otp.example.test", 7100},
        {"[otpserver]\nip = 127.0.0.1 \nport=65536\n", "127.0.0.1", 0},
        {"[OTPServer]\nPort=70000\n", "0.0.0.0", 70000 % 65536},
        {"[OTPServer]\nIP=127.0.0.1\nPort=-1\n", "127.0.0.1", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        // Takes away the previous case's file, so that the case without text really meets a
        // missing one.
        std::filesystem::remove(path);
        if (c.text)
            std::ofstream(path) << c.text;
        const kestro::agent::ServerAddress address = kestro::agent::ReadServerAddress(path);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
    // An empty path is what ConfigurationPathFor gives for a bare program name, and it must lead
    // to the defaults too.
    EXPECT_EQ(kestro::agent::ReadServerAddress("").host, "0.0.0.0");
}

// A missing or empty value gives the default, while a Timeout of 0 is kept as 0. Timeouts above
// 86400 are cut to it, and -1 ends there too. A prime size below 512 is raised to 512, and text
// after a semicolon is not part of the value.
TEST(RegistrationConfiguration, ReadsTheTimeoutAndTheSmallestPrimeWithTheirDefaults) {
    kestro::testing::UserHome dir;
    const std::string path = (dir.Scratch() / "KestroConfiguration.ini").string();
    struct Case {
        const char* text; // nullptr: no file at all
        unsigned timeout;
        unsigned minPrimeBits;
    } cases[] = {
        {nullptr, 30, 512},
        {"[OTPServer]\nIP=127.0.0.1\n", 30, 512},
        {"[Other]\nTimeout=5\nMinPrimeBits=2048\n", 30, 512},
        {"[OTPServer]\nTimeout=5\nMinPrimeBits=2048\n", 5, 2048},
        {"[otpserver]\ntimeout = 0\nminprimebits = 1024 ; ours\n", 0, 1024},
        {"[OTPServer]\nTimeout=\nMinPrimeBits=\n", 30, 512},
        {"[OTPServer]\nTimeout=86401\nMinPrimeBits=256\n", 86400, 512},
        {"[OTPServer]\nTimeout=-1\nMinPrimeBits=0\n", 86400, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        std::filesystem::remove(path);
        if (c.text)
            std::ofstream(path) << c.text;
        const kestro::agent::RegistrationLimits limits =
            kestro::agent::ReadRegistrationLimits(path);
        EXPECT_EQ(limits.timeoutSeconds, c.timeout);
        EXPECT_EQ(limits.minPrimeBits, c.minPrimeBits);
    }
    EXPECT_EQ(kestro::agent::ReadRegistrationLimits("").timeoutSeconds, 30u);
}

} // namespace
} // namespace registration_test

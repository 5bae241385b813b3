// The registration exchange with the OTP server, byte by byte: the 136-byte request, the reply
// of at most 160 bytes and the outcomes of RegisterOTP with their codes and texts.
//
//   Request (before sChEnc; every byte not listed is a space):
//     0..3 the number 42 big-endian, 4 "CM008", 9 "1", 24 "P00", 27 "generic", 42 "010001",
//     48 "6802011212121", 61 "PB0000", 67 local date YYMMDD, 73 local time HHMMSS, 79 "1",
//     80 "0023", 94..125 user identifier, 126..135 authorization code (both space-filled).
//   Reply (after sChDec): 61..66 result code ("PB0000" is success); on success 94..133 the seed
//     as 40 hexadecimal characters and 134..159 EnvInfo; on failure the server's description
//     from 94 up to the end of the reply (or a zero byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestro/agent/records.h"
#include "kestro/platform/clock.h"

namespace kestro::agent {

inline constexpr std::size_t kRequestSize = 136;
inline constexpr std::size_t kRequestIdOffset = 94;
inline constexpr std::size_t kRequestIdSize = 32;
inline constexpr std::size_t kRequestAuthOffset = 126;
inline constexpr std::size_t kRequestAuthSize = 10;
inline constexpr std::size_t kRequestDateOffset = 67;
inline constexpr std::size_t kRequestTimeOffset = 73;

inline constexpr std::size_t kReplyCapacity = 160;
inline constexpr std::size_t kReplyCodeOffset = 61;
inline constexpr std::size_t kReplyCodeSize = 6;
inline constexpr std::size_t kReplyTextOffset = 94;
inline constexpr std::size_t kReplySeedOffset = 94;
inline constexpr std::size_t kReplySeedHexSize = 2 * kSeedSize; // 40
inline constexpr std::size_t kReplyEnvInfoOffset = 134;
inline constexpr std::size_t kReplySuccessSize = kReplyEnvInfoOffset + kEnvInfoSize; // 160
inline constexpr char kReplySuccessCode[] = "PB0000";

// The outcomes of a registration: the six-character code, its number and its description.
struct RegistrationResult {
    const char* code;
    int number;
    const char* description; // ANSI code page text
};

inline constexpr RegistrationResult kNetworkStartFailed{"QMT110", -110,
                                                        "Internet connection failed"};
inline constexpr RegistrationResult kServerUnresolved{"QMT100", -100,
                                                      "OTP server information error"};
inline constexpr RegistrationResult kConnectFailed{"CE1001", -101, "OTP server connection failed"};
inline constexpr RegistrationResult kHandshakeFailed{"QMT102", -102,
                                                     "OTP security handshake failed"};
// "OTP 인증 서버로부터 수신한 정보 오류" (the information received from the OTP authentication
// server is wrong), in code page 949: the text the token has always shown for a bad reply.
inline constexpr RegistrationResult kReplyFailed{
    "QMT102", -102,
    "OTP \xC0\xCE\xC1\xF5 \xBC\xAD\xB9\xF6\xB7\xCE\xBA\xCE\xC5\xCD \xBC\xF6\xBD\xC5\xC7\xD1 "
    "\xC1\xA4\xBA\xB8 \xBF\xC0\xB7\xF9"};
// Refused before connecting: the text would not fit its field of the request, and cutting it
// would register a different user or send a different code.
inline constexpr RegistrationResult kIdTooLong{"QMT120", -120, "User identifier too long"};
inline constexpr RegistrationResult kAuthCodeTooLong{"QMT121", -121, "Authorization code too long"};
// The server registered the token but its seed could not be kept.
inline constexpr RegistrationResult kStoreFailed{"QMT130", -130,
                                                 "Token store could not be written"};
// The server refused the registration: its own code and text, with this number.
inline constexpr int kServerRefused = -404;

// Lays out the 136-byte request for an identifier and an authorization code in their ANSI form
// at the local time now. Returns false, leaving out untouched, when either does not fit its
// field (32 and 10 bytes).
bool BuildRegistrationRequest(std::string_view id, std::string_view authCode,
                              const platform::CalendarTime& now, unsigned char out[kRequestSize]);

// Decodes 40 hexadecimal characters into the 20-byte seed, high half first. Only "0"-"9" and
// upper-case "A"-"F" carry a value; every other character, lower-case letters included, is 0.
void DecodeSeed(const unsigned char hex[kReplySeedHexSize], unsigned char seed[kSeedSize]);

// A decrypted reply, read.
struct ParsedReply {
    enum class Kind { Registered, Refused, Malformed } kind = Kind::Malformed;
    unsigned char seed[kSeedSize] = {}; // Registered only; the caller wipes it
    unsigned char envInfo[kEnvInfoSize] = {};
    std::string code;        // Refused only: the server's result code
    std::string description; // Refused only: the server's text
};

// Reads a decrypted reply of length bytes. A success shorter than 160 bytes, or any reply too
// short to hold the description's start (94 bytes), is Malformed; so is one over 160 bytes, and
// a success whose seed holds a character other than "0"-"9", "A"-"F" and "a"-"f".
void ParseRegistrationReply(const unsigned char* reply, std::size_t length, ParsedReply& parsed);

} // namespace kestro::agent

// Reading the decrypted registration reply: result code, seed and EnvInfo, or the server's text.
#include <cstring>

#include "kestro/agent/registration_protocol.h"

namespace kestro::agent {
namespace {

unsigned HexValue(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The characters a seed may be written with. Lower-case letters are hexadecimal too (the token
// has always decoded them as 0, and still does); anything else means the reply was not written
// by the server as it arrived: a garbled cipher block turns its 16 bytes into noise.
bool IsHexCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

void DecodeSeed(const unsigned char hex[kReplySeedHexSize], unsigned char seed[kSeedSize]) {
    for (std::size_t i = 0; i < kSeedSize; ++i)
        seed[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
}

void ParseRegistrationReply(const unsigned char* reply, std::size_t length, ParsedReply& parsed) {
    parsed.kind = ParsedReply::Kind::Malformed;
    // Below 94 bytes neither the code nor the start of a description is there; above 160 the
    // reply is not one this protocol sends.
    if (length < kReplyTextOffset || length > kReplyCapacity)
        return;
    const bool registered =
        std::memcmp(reply + kReplyCodeOffset, kReplySuccessCode, kReplyCodeSize) == 0;
    if (registered) {
        if (length < kReplySuccessSize)
            return;
        for (std::size_t i = 0; i < kReplySeedHexSize; ++i)
            if (!IsHexCharacter(reply[kReplySeedOffset + i]))
                return;
        DecodeSeed(reply + kReplySeedOffset, parsed.seed);
        std::memcpy(parsed.envInfo, reply + kReplyEnvInfoOffset, kEnvInfoSize);
        parsed.kind = ParsedReply::Kind::Registered;
        return;
    }
    // Both texts end early at a zero byte, as the C strings they are handed on as would.
    const char* code = reinterpret_cast<const char*>(reply + kReplyCodeOffset);
    const void* codeEnd = std::memchr(code, 0, kReplyCodeSize);
    parsed.code.assign(code, codeEnd ? static_cast<const char*>(codeEnd) - code : kReplyCodeSize);
    const char* text = reinterpret_cast<const char*>(reply + kReplyTextOffset);
    const std::size_t room = length - kReplyTextOffset;
    const void* zero = std::memchr(text, 0, room);
    parsed.description.assign(text, zero ? static_cast<const char*>(zero) - text : room);
    parsed.kind = ParsedReply::Kind::Refused;
}

} // namespace kestro::agent

// What a decrypted registration reply means, worked out from the byte layout alone: the result
// code at 61, on "PB0000" the seed as 40 hex characters at 94 (lower-case letters read as 0,
// anything else refuses the reply) and EnvInfo at 134 (a success is exactly 160 bytes),
// otherwise the server's text from 94 to the end or a zero byte.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

namespace kestro::fuzz {

struct ExpectedReply {
    enum class Kind { Registered, Refused, Malformed } kind = Kind::Malformed;
    unsigned char seed[20] = {};
    unsigned char envInfo[26] = {};
    std::string code;
    std::string description;
};

inline unsigned HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10u;
    return 0;
}

inline std::string TextUpToZero(const unsigned char* p, std::size_t room) {
    std::size_t n = 0;
    while (n < room && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

inline ExpectedReply ModelReply(const unsigned char* reply, std::size_t length) {
    ExpectedReply e;
    if (length < 94 || length > 160)
        return e;
    if (std::memcmp(reply + 61, "PB0000", 6) == 0) {
        if (length != 160)
            return e;
        for (std::size_t i = 94; i < 134; ++i)
            if (!std::isxdigit(reply[i]))
                return e;
        for (std::size_t i = 0; i < 20; ++i)
            e.seed[i] = static_cast<unsigned char>(HexDigit(reply[94 + 2 * i]) << 4 |
                                                   HexDigit(reply[95 + 2 * i]));
        std::memcpy(e.envInfo, reply + 134, 26);
        e.kind = ExpectedReply::Kind::Registered;
        return e;
    }
    e.code = TextUpToZero(reply + 61, 6);
    e.description = TextUpToZero(reply + 94, length - 94);
    e.kind = ExpectedReply::Kind::Refused;
    return e;
}

} // namespace kestro::fuzz

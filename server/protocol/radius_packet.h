// RADIUS packets as the server reads and writes them (RFC 2865, with RFC 2869/3579's
// Message-Authenticator): the header, the attributes, the hidden User-Password, and replies with
// their Response Authenticator. Pure functions over bytes; the socket is transport's.
#pragma once

#include "protocol/names.h"

#include <kestro/common/secret.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace otpd::radius {

enum class Code : std::uint8_t {
    access_request = 1,
    access_accept = 2,
    access_reject = 3,
    accounting_request = 4,
    access_challenge = 11,
    status_server = 12,
};

// The attributes the server reads or writes.
enum class Attr : std::uint8_t {
    user_name = 1,
    user_password = 2,
    chap_password = 3,
    nas_ip_address = 4,
    reply_message = 18,
    state = 24,
    nas_identifier = 32,
    proxy_state = 33,
    chap_challenge = 60,
    eap_message = 79,
    message_authenticator = 80,
    nas_ipv6_address = 95,
};

// Vendor-Specific (26) of Microsoft (311): where MS-CHAP's attributes live.
inline constexpr std::uint8_t kVendorSpecific = 26;
inline constexpr std::uint32_t kMicrosoftVendor = 311;

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kMinPacket = 20;
inline constexpr std::size_t kMaxPacket = 4096;
inline constexpr std::size_t kAuthenticatorSize = 16;
// A hidden User-Password is whole 16-byte blocks, at most 128 bytes.
inline constexpr std::size_t kMaxPassword = 128;

using Authenticator = std::array<std::uint8_t, kAuthenticatorSize>;

struct Attribute {
    std::uint8_t type = 0;
    std::string value;
};

struct Packet {
    std::uint8_t code = 0;
    std::uint8_t id = 0;
    Authenticator authenticator{};
    std::vector<Attribute> attributes;

    // The first attribute of `type`, if any.
    const Attribute* find(Attr type) const;
    bool has(Attr type) const { return find(type) != nullptr; }
    // MS-CHAP's attributes are vendor-specific ones of Microsoft.
    bool has_ms_chap() const;
};

// Why a datagram is not a packet: too short or too long, a length field that disagrees with
// the datagram, an attribute that overruns the packet or is shorter than its own header.
enum class ParseError { too_short, length_mismatch, attribute_overrun };

// The datagram as a packet, or what is wrong with it. Bytes after the length field's end are
// padding (RFC 2865 §3) and ignored.
std::optional<Packet> parse(std::string_view datagram, ParseError& why);

// RADIUS over TLS (RFC 6614) is a stream of packets, each framed by its own length field: what a
// frame at the front of `stream` holds. 0 while its length field is not yet in; the frame's
// length once known (the caller waits until that many bytes are in); `bad` set when the length
// field is outside 20 to 4096, after which nothing in the stream can be found again.
std::size_t frame_length(std::string_view stream, bool& bad);

// Whether the request's Message-Authenticator is the HMAC-MD5, keyed with `secret`, of the
// datagram with the attribute's value zeroed. False when it has none, or more than one.
bool message_authenticator_valid(std::string_view datagram, std::string_view secret);

// The User-Password hidden with the secret and the Request Authenticator, revealed: nothing
// when its length is not a whole number of 16-byte blocks of at most 128 bytes. The padding
// NULs are cut off.
std::optional<kestro::Secret> reveal_password(std::string_view hidden, std::string_view secret,
                                              const Authenticator& request);

// The reverse, for the clients of the tests and the fuzz target.
std::string hide_password(std::string_view password, std::string_view secret,
                          const Authenticator& request);

// A reply to `request`: Message-Authenticator first (RFC 3579 §3.2), then `attributes`, then
// the request's Proxy-State attributes in their order (RFC 2865 §5.33), with its Response
// Authenticator, MD5(code, id, length, request authenticator, attributes, secret).
std::string reply(Code code, const Packet& request, const std::vector<Attribute>& attributes,
                  std::string_view secret);

// A request's bytes, for the clients of the tests and the fuzz target: the attributes as
// given, and a Message-Authenticator first when `sign` says so.
std::string request(Code code, std::uint8_t id, const Authenticator& authenticator,
                    const std::vector<Attribute>& attributes, std::string_view secret, bool sign);

} // namespace otpd::radius

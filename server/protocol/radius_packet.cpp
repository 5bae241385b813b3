/*
 * Converts between RADIUS bytes and Packet values, and computes the MD5 and HMAC-MD5 values that
 * tie them to a shared secret. For an incoming request, parse checks the structure,
 * message_authenticator_valid checks the signature on the raw datagram, and reveal_password needs
 * the authenticator from the parsed packet. reply then takes that same packet, because its id,
 * authenticator and Proxy-State attributes go into the answer. Outgoing packets are built in a
 * fixed order: header, attributes, length, then the hashes over the finished bytes.
 */
#include "protocol/radius_packet.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace otpd::radius {

namespace {

using Digest = std::array<std::uint8_t, 16>;

// Hashes the parts as one continuous stream, so the secret need not be joined to the other data in
// a temporary string.
Digest md5(std::initializer_list<std::string_view> parts) {
    Digest out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (std::string_view part : parts) {
        EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &size);
    EVP_MD_CTX_free(ctx);
    return out;
}

Digest hmac_md5(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int size = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
    return out;
}

std::string_view view(const std::uint8_t* bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes), size};
}

// The length byte counts the type and length bytes too, so a 16-byte value is written with length
// 18. It holds at most 255, which limits a value to 253 bytes.
void put_attribute(std::string& out, std::uint8_t type, std::string_view value) {
    out += static_cast<char>(type);
    out += static_cast<char>(value.size() + 2);
    out += value;
}

// Must run after the last attribute is added and before any hash, as the hashes cover these two
// bytes.
void set_length(std::string& packet) {
    packet[2] = static_cast<char>(packet.size() >> 8);
    packet[3] = static_cast<char>(packet.size() & 0xff);
}

// Where the Message-Authenticator's value starts in `packet` (built by us: the first attribute).
constexpr std::size_t kFirstValue = kHeaderSize + 2;

} // namespace

std::size_t frame_length(std::string_view stream, bool& bad) {
    bad = false;
    if (stream.size() < 4) {
        return 0;
    }
    // The casts to unsigned keep bytes of 0x80 and above from being sign-extended; 01 2c reads as
    // 300.
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(stream[2])) << 8) |
        static_cast<std::uint8_t>(stream[3]);
    if (length < kMinPacket || length > kMaxPacket) {
        bad = true;
        return 0;
    }
    return length;
}

// The pointer refers into attributes and is valid only while that vector is left unchanged.
const Attribute* Packet::find(Attr type) const {
    for (const Attribute& a : attributes) {
        if (a.type == static_cast<std::uint8_t>(type)) {
            return &a;
        }
    }
    return nullptr;
}

bool Packet::has_ms_chap() const {
    for (const Attribute& a : attributes) {
        // The value starts with a four-byte big-endian vendor number: 00 00 01 37 is 311. Shorter
        // values are passed over.
        if (a.type == kVendorSpecific && a.value.size() >= 4) {
            std::uint32_t vendor = 0;
            for (int i = 0; i < 4; ++i) {
                vendor = (vendor << 8) | static_cast<std::uint8_t>(a.value[static_cast<size_t>(i)]);
            }
            if (vendor == kMicrosoftVendor) {
                return true;
            }
        }
    }
    return false;
}

std::optional<Packet> parse(std::string_view datagram, ParseError& why) {
    if (datagram.size() < kMinPacket) {
        why = ParseError::too_short;
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.data());
    const std::size_t length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    // A length below the datagram's size is accepted, and from here on length, not the datagram's
    // size, bounds every read.
    if (length < kMinPacket || length > kMaxPacket || length > datagram.size()) {
        why = ParseError::length_mismatch;
        return std::nullopt;
    }
    Packet packet;
    packet.code = bytes[0];
    packet.id = bytes[1];
    std::memcpy(packet.authenticator.data(), bytes + 4, kAuthenticatorSize);
    for (std::size_t at = kHeaderSize; at < length;) {
        // The first test makes reading the length byte possible. A length of 0 would keep the loop
        // in place forever, and one larger than the remaining bytes would read past the packet.
        if (length - at < 2 || bytes[at + 1] < 2 || bytes[at + 1] > length - at) {
            why = ParseError::attribute_overrun;
            return std::nullopt;
        }
        // The value is copied, so the packet does not depend on the datagram's buffer.
        packet.attributes.push_back(
            {bytes[at], std::string(view(bytes + at + 2, bytes[at + 1] - 2u))});
        at += bytes[at + 1];
    }
    return packet;
}

bool message_authenticator_valid(std::string_view datagram, std::string_view secret) {
    ParseError why{};
    // Parsed only for its checks: once it succeeds, the walk below can trust each attribute's
    // length without testing it again.
    auto packet = parse(datagram, why);
    if (!packet) {
        return false;
    }
    const std::size_t length =
        (static_cast<std::size_t>(static_cast<std::uint8_t>(datagram[2])) << 8) |
        static_cast<std::uint8_t>(datagram[3]);
    // Padding after the packet is left out of the HMAC, and the zeroing happens in this copy.
    std::string copy(datagram.substr(0, length));
    std::size_t found = 0;
    std::string given;
    for (std::size_t at = kHeaderSize; at < length;) {
        auto size = static_cast<std::uint8_t>(copy[at + 1]);
        if (static_cast<std::uint8_t>(copy[at]) ==
            static_cast<std::uint8_t>(Attr::message_authenticator)) {
            // 18 is the two header bytes plus a 16-byte HMAC-MD5.
            if (size != 18) {
                return false;
            }
            ++found;
            // The received value must be saved before its place is zeroed. The walk goes on
            // afterwards so that a second such attribute is counted and refused below.
            given = copy.substr(at + 2, 16);
            std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at + 2), 16, '\0');
        }
        at += size;
    }
    if (found != 1) {
        return false;
    }
    Digest expected = hmac_md5(secret, copy);
    // Compares in constant time, so the duration does not tell how many leading bytes agree.
    return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::optional<kestro::Secret> reveal_password(std::string_view hidden, std::string_view secret,
                                              const Authenticator& request) {
    if (hidden.empty() || hidden.size() % 16 != 0 || hidden.size() > kMaxPassword) {
        return std::nullopt;
    }
    kestro::Secret plain;
    plain.text().resize(hidden.size());
    // The first block's pad is MD5 of the secret and the request's authenticator; each later pad
    // uses the hidden block before it. The 32 hidden bytes of a 20-character password thus take
    // two pads.
    std::string_view previous = view(request.data(), request.size());
    for (std::size_t block = 0; block < hidden.size(); block += 16) {
        Digest pad = md5({secret, previous});
        for (std::size_t i = 0; i < 16; ++i) {
            plain.text()[block + i] = static_cast<char>(hidden[block + i] ^ pad[i]);
        }
        kestro::Wipe(pad.data(), pad.size());
        previous = hidden.substr(block, 16);
    }
    // A password that fills its last block has no NUL and is kept whole. Otherwise the tail is
    // overwritten before resize, which only shortens the string.
    auto end = plain.text().find('\0');
    if (end != std::string::npos) {
        std::fill(plain.text().begin() + static_cast<std::ptrdiff_t>(end), plain.text().end(),
                  '\0');
        plain.text().resize(end);
    }
    return plain;
}

std::string hide_password(std::string_view password, std::string_view secret,
                          const Authenticator& request) {
    std::string padded(password);
    // Rounds up to whole blocks with at least one: 0 and 16 bytes give 16, 17 bytes give 32.
    padded.resize(std::max<std::size_t>(16, (password.size() + 15) / 16 * 16), '\0');
    std::string hidden(padded.size(), '\0');
    std::string_view previous = view(request.data(), request.size());
    for (std::size_t block = 0; block < padded.size(); block += 16) {
        Digest pad = md5({secret, previous});
        for (std::size_t i = 0; i < 16; ++i) {
            hidden[block + i] = static_cast<char>(padded[block + i] ^ pad[i]);
        }
        // Chains on the block just written, as reveal_password does. The view stays valid because
        // hidden never changes size.
        previous = std::string_view(hidden).substr(block, 16);
    }
    // padded holds the password in clear.
    kestro::Wipe(padded);
    return hidden;
}

std::string reply(Code code, const Packet& request, const std::vector<Attribute>& attributes,
                  std::string_view secret) {
    std::string out(kHeaderSize, '\0');
    out[0] = static_cast<char>(code);
    out[1] = static_cast<char>(request.id);
    // The request's authenticator stands here while both hashes are computed; the Response
    // Authenticator replaces it at the end.
    std::memcpy(out.data() + 4, request.authenticator.data(), kAuthenticatorSize);
    // Zeros hold the place during the HMAC. Being first puts the value at byte 22, where
    // kFirstValue expects it.
    put_attribute(out, static_cast<std::uint8_t>(Attr::message_authenticator),
                  std::string(16, '\0'));
    for (const Attribute& a : attributes) {
        // 253 bytes is the most that one attribute can carry, so longer values are cut.
        put_attribute(out, a.type, a.value.substr(0, 253));
    }
    for (const Attribute& a : request.attributes) {
        // A Proxy-State that would push the packet past 4096 bytes is left out.
        if (a.type == static_cast<std::uint8_t>(Attr::proxy_state) &&
            out.size() + a.value.size() + 2 <= kMaxPacket) {
            put_attribute(out, a.type, a.value);
        }
    }
    set_length(out);
    // The reply's Message-Authenticator is computed over the request's authenticator in the
    // header (RFC 3579 §3.2), then the Response Authenticator over the packet that holds it.
    Digest signature = hmac_md5(secret, out);
    std::memcpy(out.data() + kFirstValue, signature.data(), signature.size());
    Digest response = md5({out, secret});
    std::memcpy(out.data() + 4, response.data(), response.size());
    return out;
}

// The authenticator is written as given, so a password attribute must have been hidden with the
// same one. Without sign, no Message-Authenticator is added, and message_authenticator_valid
// refuses the result unless attributes brings a valid one.
std::string request(Code code, std::uint8_t id, const Authenticator& authenticator,
                    const std::vector<Attribute>& attributes, std::string_view secret, bool sign) {
    std::string out(kHeaderSize, '\0');
    out[0] = static_cast<char>(code);
    out[1] = static_cast<char>(id);
    std::memcpy(out.data() + 4, authenticator.data(), kAuthenticatorSize);
    if (sign) {
        put_attribute(out, static_cast<std::uint8_t>(Attr::message_authenticator),
                      std::string(16, '\0'));
    }
    for (const Attribute& a : attributes) {
        put_attribute(out, a.type, a.value);
    }
    set_length(out);
    if (sign) {
        // Signed last, since the HMAC covers the length and every attribute, with its own value
        // still zero.
        Digest signature = hmac_md5(secret, out);
        std::memcpy(out.data() + kFirstValue, signature.data(), signature.size());
    }
    return out;
}

} // namespace otpd::radius

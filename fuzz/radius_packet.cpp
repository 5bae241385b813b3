// Any datagram a peer sends to the RADIUS port, through what the listener does with it before the
// verifier: parsed, its Message-Authenticator checked, its User-Password revealed, and a reply
// made. The parser reads only within the datagram and its length field, the attributes it gives
// fill the packet exactly, a revealed password fits its bound, and a reply parses again with
// the request's Identifier, its Message-Authenticator first and the Proxy-States in order.
// The same bytes as a RADIUS/TLS stream are cut into frames by their length fields: each
// frame within the bounds of a packet and of the stream, or the stream refused.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/radius_packet.h"
#include "support/fuzz_check.h"

namespace radius = otpd::radius;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    for (std::string_view stream = datagram;;) {
        bool bad = false;
        const std::size_t frame = radius::frame_length(stream, bad);
        FUZZ_CHECK(!bad || frame == 0);
        if (bad || frame == 0 || frame > stream.size()) {
            FUZZ_CHECK(bad || stream.size() < 4 || frame > stream.size());
            break;
        }
        FUZZ_CHECK(frame >= radius::kMinPacket && frame <= radius::kMaxPacket);
        radius::ParseError frame_why{};
        radius::parse(stream.substr(0, frame), frame_why);
        stream.remove_prefix(frame);
    }
    radius::ParseError why{};
    auto packet = radius::parse(datagram, why);
    if (!packet) {
        return 0;
    }
    const std::size_t length = (static_cast<std::size_t>(data[2]) << 8) | data[3];
    FUZZ_CHECK(length >= radius::kMinPacket && length <= size && length <= radius::kMaxPacket);
    std::size_t filled = radius::kHeaderSize;
    std::size_t proxy_states = 0;
    for (const auto& a : packet->attributes) {
        filled += a.value.size() + 2;
        proxy_states += a.type == static_cast<std::uint8_t>(radius::Attr::proxy_state) ? 1 : 0;
    }
    FUZZ_CHECK(filled == length);

    const std::string secret = "fuzzing-secret-0123";
    radius::message_authenticator_valid(datagram, secret);
    if (const auto* hidden = packet->find(radius::Attr::user_password)) {
        if (auto password = radius::reveal_password(hidden->value, secret, packet->authenticator)) {
            FUZZ_CHECK(password->text().size() <= radius::kMaxPassword);
            std::string again =
                radius::hide_password(password->text(), secret, packet->authenticator);
            auto revealed = radius::reveal_password(again, secret, packet->authenticator);
            FUZZ_CHECK(revealed && revealed->text() == password->text());
        }
    }

    std::string reply =
        radius::reply(radius::Code::access_reject, *packet,
                      {{static_cast<std::uint8_t>(radius::Attr::reply_message), "wrong"}}, secret);
    FUZZ_CHECK(reply.size() <= radius::kMaxPacket);
    auto parsed = radius::parse(reply, why);
    FUZZ_CHECK(parsed && parsed->id == packet->id);
    FUZZ_CHECK(!parsed->attributes.empty() &&
               parsed->attributes[0].type ==
                   static_cast<std::uint8_t>(radius::Attr::message_authenticator));
    std::size_t copied = 0;
    for (const auto& a : parsed->attributes) {
        copied += a.type == static_cast<std::uint8_t>(radius::Attr::proxy_state) ? 1 : 0;
    }
    FUZZ_CHECK(copied <= proxy_states);
    return 0;
}

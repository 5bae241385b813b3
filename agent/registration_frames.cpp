// Length-prefixed frames over a byte stream.
#include <cstdint>
#include <cstring>

#include "kestro/agent/registration_frames.h"
#include "kestro/agent/secure_wipe.h"

namespace kestro::agent {
namespace {

// Fills exactly length bytes, asking each time only for what is still missing. A closed peer or
// an error ends it at once: nothing here ever waits for bytes that cannot come.
bool ReceiveExactly(ByteStream& stream, unsigned char* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const long n = stream.Receive(out + got, length - got);
        if (n <= 0 || static_cast<std::size_t>(n) > length - got)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool ReceiveFrame(ByteStream& stream, unsigned char body[kFrameCapacity], std::size_t& length) {
    length = 0;
    stream.StartFrame();
    unsigned char header[kFrameHeaderSize];
    if (!ReceiveExactly(stream, header, sizeof header))
        return false;
    const std::uint32_t announced = std::uint32_t{header[0]} << 24 |
                                    std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 |
                                    std::uint32_t{header[3]};
    if (announced > kFrameCapacity)
        return false;
    if (!ReceiveExactly(stream, body, announced))
        return false;
    length = announced;
    return true;
}

bool SendFrame(ByteStream& stream, const unsigned char* body, std::size_t length) {
    if (length > kMaxSentBody)
        return false;
    unsigned char frame[kFrameCapacity];
    frame[0] = static_cast<unsigned char>(length >> 24);
    frame[1] = static_cast<unsigned char>(length >> 16);
    frame[2] = static_cast<unsigned char>(length >> 8);
    frame[3] = static_cast<unsigned char>(length);
    if (length)
        std::memcpy(frame + kFrameHeaderSize, body, length);
    const bool sent = stream.Send(frame, kFrameHeaderSize + length);
    SecureWipe(frame, kFrameHeaderSize + length);
    return sent;
}

} // namespace kestro::agent

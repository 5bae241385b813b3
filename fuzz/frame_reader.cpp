// The frame reader over a peer that sends anything, in pieces of any size, and may lie about
// how much it delivered: every frame it accepts is exactly what the header announced (at most
// 1024 bytes), an oversize header is refused with nothing more read, and the body buffer is
// never written past its end. SendFrame is held to its 1020-byte bound on the way out.
//
// Input: piece size (0: whole), a byte of flags (bit 0: the stream ends in an error, bit 1: it
// over-claims), then the bytes the peer sends.
#include <cstdint>
#include <cstring>
#include <memory>

#include "kestro/agent/registration_frames.h"
#include "support/fuzz_check.h"
#include "support/memory_stream.h"

using kestro::agent::kFrameCapacity;
using kestro::agent::kFrameHeaderSize;
using kestro::agent::kMaxSentBody;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192)
        return 0;
    kestro::fuzz::MemoryStream stream;
    stream.piece = data[0];
    stream.endResult = (data[1] & 1) ? -1 : 0;
    stream.overclaims = data[1] & 2;
    stream.inbox.assign(data + 2, data + size);

    // Frames are read until the reader refuses; each one is checked against the bytes.
    size_t at = 0;
    const size_t total = stream.inbox.size();
    for (;;) {
        auto body = std::make_unique<unsigned char[]>(kFrameCapacity);
        size_t length = 12345;
        const bool ok = kestro::agent::ReceiveFrame(stream, body.get(), length);
        if (!ok) {
            FUZZ_CHECK(length == 0);
            if (total - at >= kFrameHeaderSize && !stream.overclaims) {
                const uint8_t* h = stream.inbox.data() + at;
                const uint32_t announced = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 |
                                           uint32_t{h[2]} << 8 | uint32_t{h[3]};
                if (announced > kFrameCapacity)
                    FUZZ_CHECK(stream.read == at + kFrameHeaderSize);
                else
                    FUZZ_CHECK(total - at - kFrameHeaderSize < announced);
            }
            break;
        }
        FUZZ_CHECK(length <= kFrameCapacity);
        // A stream that over-claims is out of contract: only the bounds hold for it.
        if (stream.overclaims)
            break;
        FUZZ_CHECK(total - at >= kFrameHeaderSize);
        const uint8_t* h = stream.inbox.data() + at;
        const size_t announced = size_t{h[0]} << 24 | size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3];
        FUZZ_CHECK(length == announced && length <= kFrameCapacity);
        FUZZ_CHECK(at + kFrameHeaderSize + length <= total);
        FUZZ_CHECK(length == 0 || std::memcmp(body.get(), h + kFrameHeaderSize, length) == 0);
        at += kFrameHeaderSize + length;
        FUZZ_CHECK(stream.read == at);
    }

    // Sending: the same bytes go out as one frame when they fit, and nothing goes out otherwise.
    const size_t bodyLength = total;
    const bool sent = kestro::agent::SendFrame(stream, stream.inbox.data(), bodyLength);
    if (bodyLength > kMaxSentBody) {
        FUZZ_CHECK(!sent && stream.sent.empty());
    } else {
        FUZZ_CHECK(sent && stream.sent.size() == kFrameHeaderSize + bodyLength);
        const uint8_t* h = stream.sent.data();
        FUZZ_CHECK((size_t{h[2]} << 8 | h[3]) == bodyLength && h[0] == 0 && h[1] == 0);
        FUZZ_CHECK(bodyLength == 0 ||
                   std::memcmp(h + kFrameHeaderSize, stream.inbox.data(), bodyLength) == 0);
    }
    return 0;
}

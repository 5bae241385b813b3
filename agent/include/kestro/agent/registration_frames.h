// Frames of the registration connection: a 4-byte big-endian body length, then the body. The
// exchange runs over a small byte-stream interface so that it can be driven by a socket, a
// socket pair or an in-memory peer alike.
#pragma once

#include <cstddef>

namespace kestro::agent {

// A received body has room for 1024 bytes; a sent frame, header included, as well.
inline constexpr std::size_t kFrameCapacity = 1024;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxSentBody = kFrameCapacity - kFrameHeaderSize; // 1020

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // At most capacity bytes: the count received, 0 when the peer closed, negative on error.
    virtual long Receive(void* buffer, std::size_t capacity) = 0;
    // All of data; false when it could not go out.
    virtual bool Send(const void* data, std::size_t length) = 0;
    // A frame is about to be received: a stream with a time limit per frame starts its clock.
    virtual void StartFrame() {}
};

// Receives one frame into body (kFrameCapacity bytes) and sets length, header and body within
// one StartFrame. False, with nothing more read, when the announced length exceeds the buffer;
// false when the peer closes or the stream fails (or runs out of time) before the frame is whole.
bool ReceiveFrame(ByteStream& stream, unsigned char body[kFrameCapacity], std::size_t& length);

// Sends header and body in one piece. False when the body is over kMaxSentBody bytes (then
// nothing is sent) or the stream fails.
bool SendFrame(ByteStream& stream, const unsigned char* body, std::size_t length);

} // namespace kestro::agent

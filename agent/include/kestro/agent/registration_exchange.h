// The four frames of a registration over an open connection: key agreement, the encrypted
// request, the encrypted reply, and storing what a successful reply delivers.
#pragma once

#include <chrono>
#include <cstddef>

#include "kestro/agent/registration.h"
#include "kestro/agent/registration_config.h"
#include "kestro/agent/registration_frames.h"
#include "kestro/agent/registration_protocol.h"
#include "kestro/platform/net.h"

namespace kestro::agent {

// A connected TCP socket as a byte stream. It does not own the socket. With a frame time limit
// every frame received must be whole within that many milliseconds of its StartFrame, however
// the peer trickles it; a receive past the limit fails as a broken connection does. 0: no limit.
class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(platform::SocketHandle socket, unsigned frameMilliseconds = 0);
    long Receive(void* buffer, std::size_t capacity) override;
    bool Send(const void* data, std::size_t length) override;
    void StartFrame() override;

  private:
    platform::SocketHandle socket_;
    unsigned frameMilliseconds_;
    std::chrono::steady_clock::time_point frameDeadline_;
};

RegistrationOutcome MakeOutcome(const RegistrationResult& result);

// The size in bits of the prime P that opens a key-agreement parameter block (its leading zero
// bytes and bits not counted); 0 when the block is too short to hold P.
std::size_t PrimeBits(const unsigned char* block, std::size_t length);

// Runs frames 1 to 4 over stream with the plaintext request and, on a "PB0000" reply, stores
// the seed and EnvInfo (StoreRegistration). Every refusal (a frame that does not fit its
// buffer, a closed or failing stream, a reply that is too short, too long or does not decrypt,
// a failing dhGen, sChEnc or sChDec) ends with QMT102 and stores nothing. Above the default,
// minPrimeBits refuses a server whose prime is smaller (QMT102, before frame 2 is sent).
RegistrationOutcome RunRegistrationExchange(ByteStream& stream,
                                            const unsigned char request[kRequestSize],
                                            unsigned minPrimeBits = kDefaultMinPrimeBits);

} // namespace kestro::agent

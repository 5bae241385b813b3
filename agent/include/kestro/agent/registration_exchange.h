// The four frames of a registration over an open connection: key agreement, the encrypted
// request, the encrypted reply, and storing what a successful reply delivers.
#pragma once

#include "kestro/agent/registration.h"
#include "kestro/agent/registration_frames.h"
#include "kestro/agent/registration_protocol.h"
#include "kestro/platform/net.h"

namespace kestro::agent {

// A connected TCP socket as a byte stream. It does not own the socket.
class SocketStream final : public ByteStream {
  public:
    explicit SocketStream(platform::SocketHandle socket) : socket_(socket) {}
    long Receive(void* buffer, std::size_t capacity) override;
    bool Send(const void* data, std::size_t length) override;

  private:
    platform::SocketHandle socket_;
};

RegistrationOutcome MakeOutcome(const RegistrationResult& result);

// Runs frames 1 to 4 over stream with the plaintext request and, on a "PB0000" reply, stores
// the seed and EnvInfo (StoreRegistration). Every refusal (a frame that does not fit its
// buffer, a closed or failing stream, a reply that is too short, too long or does not decrypt,
// a failing dhGen, sChEnc or sChDec) ends with QMT102 and stores nothing.
RegistrationOutcome RunRegistrationExchange(ByteStream& stream,
                                            const unsigned char request[kRequestSize]);

} // namespace kestro::agent

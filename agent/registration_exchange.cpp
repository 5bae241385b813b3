// Key agreement, request and reply over an open connection. The session key stays inside the
// crypto library; what passes through here (request, reply, seed) is wiped before returning.
#include "kestro/agent/registration_exchange.h"

#include <cstdint>

#include "kestro/agent/method_frame.h"
#include "kestro/agent/secure_wipe.h"
#include "kestro/agent/token_store.h"
#include "kestro/kestro_crypt.h"

namespace kestro::agent {
namespace {

// The request encrypts to exactly this many bytes (16 * (136 / 16 + 1)).
constexpr std::size_t kEncryptedRequestSize = 144;

// Buffers that may hold secret bytes; wiped however the exchange ends.
struct ExchangeBuffers {
    unsigned char frame[kFrameCapacity];
    unsigned char publicValue[KESTRO_DH_MAX_PUBLIC_SIZE];
    unsigned char cipher[kEncryptedRequestSize];
    unsigned char reply[kFrameCapacity];
    ParsedReply parsed;
    ~ExchangeBuffers() {
        SecureWipe(frame, sizeof frame);
        SecureWipe(publicValue, sizeof publicValue);
        SecureWipe(cipher, sizeof cipher);
        SecureWipe(reply, sizeof reply);
        SecureWipe(parsed.seed, sizeof parsed.seed);
    }
};

// The crypto library and the store are shared with the other methods; the waits on the server
// between these calls are not.
template <typename Call> auto UnderMethodLock(Call call) {
    auto lock = LockMethodBody();
    return call();
}

} // namespace

SocketStream::SocketStream(platform::SocketHandle socket, unsigned frameMilliseconds)
    : socket_(socket), frameMilliseconds_(frameMilliseconds) {
    StartFrame();
}

void SocketStream::StartFrame() {
    frameDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(frameMilliseconds_);
}

long SocketStream::Receive(void* buffer, std::size_t capacity) {
    if (frameMilliseconds_ != 0) {
        // Waited for here rather than in the receive alone: a peer sending a byte now and then
        // would restart a per-receive limit with each byte.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            frameDeadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            platform::WaitForInput(socket_, static_cast<unsigned>(left.count())) !=
                platform::WaitResult::Ready)
            return -1;
    }
    return platform::Receive(socket_, buffer, capacity);
}

bool SocketStream::Send(const void* data, std::size_t length) {
    return platform::SendAll(socket_, data, length);
}

RegistrationOutcome MakeOutcome(const RegistrationResult& result) {
    RegistrationOutcome outcome;
    outcome.result = result.number;
    outcome.errorCode = result.code;
    outcome.errorDesc = result.description;
    return outcome;
}

std::size_t PrimeBits(const unsigned char* block, std::size_t length) {
    if (length < 2)
        return 0;
    std::size_t primeLength = std::size_t{block[0]} << 8 | block[1];
    if (primeLength > length - 2)
        return 0;
    const unsigned char* prime = block + 2;
    while (primeLength > 0 && *prime == 0) {
        ++prime;
        --primeLength;
    }
    if (primeLength == 0)
        return 0;
    std::size_t bits = 8 * (primeLength - 1);
    for (unsigned top = *prime; top != 0; top >>= 1)
        ++bits;
    return bits;
}

RegistrationOutcome RunRegistrationExchange(ByteStream& stream,
                                            const unsigned char request[kRequestSize],
                                            unsigned minPrimeBits) {
    ExchangeBuffers b;
    std::size_t length = 0;

    // Frame 1: the server's group and public value, whole, to dhGen. The group is not
    // authenticated: a smaller prime than the operator asked for is refused before the token
    // says anything. At the default the crypto library's own floor is the only one.
    if (!ReceiveFrame(stream, b.frame, length))
        return MakeOutcome(kHandshakeFailed);
    if (minPrimeBits > kDefaultMinPrimeBits && PrimeBits(b.frame, length) < minPrimeBits)
        return MakeOutcome(kHandshakeFailed);
    const std::int32_t publicLength = UnderMethodLock(
        [&] { return dhGen(b.frame, static_cast<std::int32_t>(length), b.publicValue); });
    if (publicLength <= 0 || publicLength > KESTRO_DH_MAX_PUBLIC_SIZE)
        return MakeOutcome(kHandshakeFailed);

    // Frames 2 and 3. A send that fails is not examined here: the connection is gone then, and
    // receiving frame 4 reports it.
    SendFrame(stream, b.publicValue, static_cast<std::size_t>(publicLength));
    const std::int32_t cipherLength = UnderMethodLock(
        [&] { return sChEnc(request, static_cast<std::int32_t>(kRequestSize), b.cipher); });
    if (cipherLength != static_cast<std::int32_t>(kEncryptedRequestSize))
        return MakeOutcome(kHandshakeFailed);
    SendFrame(stream, b.cipher, kEncryptedRequestSize);

    // Frame 4: the reply. sChDec writes at most as many bytes as it is given, and the body has
    // at most kFrameCapacity; a reply longer than 160 bytes is refused after decryption.
    if (!ReceiveFrame(stream, b.frame, length))
        return MakeOutcome(kReplyFailed);
    const std::int32_t replyLength = UnderMethodLock(
        [&] { return sChDec(b.frame, static_cast<std::int32_t>(length), b.reply); });
    if (replyLength < 0)
        return MakeOutcome(kReplyFailed);
    ParseRegistrationReply(b.reply, static_cast<std::size_t>(replyLength), b.parsed);

    switch (b.parsed.kind) {
    case ParsedReply::Kind::Malformed:
        return MakeOutcome(kReplyFailed);
    case ParsedReply::Kind::Refused: {
        RegistrationOutcome outcome;
        outcome.result = kServerRefused;
        outcome.errorCode = b.parsed.code;
        outcome.errorDesc = b.parsed.description;
        return outcome;
    }
    case ParsedReply::Kind::Registered:
        break;
    }
    if (!UnderMethodLock([&] { return StoreRegistration(b.parsed.seed, b.parsed.envInfo); }))
        return MakeOutcome(kStoreFailed);
    return RegistrationOutcome{};
}

} // namespace kestro::agent

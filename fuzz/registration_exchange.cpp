// The whole registration exchange against a fuzzed peer at the socket seam (in memory, no
// network). The peer either sends anything at all, or agrees on a session key honestly (over
// OpenSSL) and then sends a fuzzed reply: encrypted under the session key, forced to look like
// a success, or as raw bytes. The outcome is checked against a model of the reply, and a
// registration that does not succeed must leave the token store exactly as it was.
//
// Input: mode (0 raw stream, 1 encrypted reply, 2 raw fourth frame, 3 encrypted success-shaped
// reply), piece size, flags (bit 0: the peer ends in an error instead of a close), payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestro/agent/registration_exchange.h"
#include "kestro/agent/registration_protocol.h"
#include "kestro/agent/token_store.h"
#include "support/dh_peer.h"
#include "support/fuzz_check.h"
#include "support/memory_stream.h"
#include "support/openssl_cbc.h"
#include "support/reply_model.h"

namespace agent = kestro::agent;
namespace fuzz = kestro::fuzz;
using Bytes = std::vector<unsigned char>;

namespace {

enum Mode { kRawStream, kEncryptedReply, kRawFrame4, kSuccessShaped };

Bytes Frame(const Bytes& body) {
    Bytes f(4 + body.size());
    for (int i = 0; i < 4; ++i)
        f[i] = static_cast<unsigned char>(body.size() >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

const fuzz::DhPeer& Peer() {
    static const fuzz::DhPeer peer;
    return peer;
}

class ExchangePeer : public fuzz::MemoryStream {
  public:
    Mode mode = kRawStream;
    Bytes payload;
    const unsigned char* request = nullptr;
    unsigned char key[16] = {};
    unsigned char iv[16] = {};
    bool requestSeen = false;

  protected:
    void OnSent() override {
        if (mode == kRawStream)
            return;
        // Frame 2 is the token's public value, frame 3 its encrypted request.
        if (!sessionReady_ && sent.size() >= 4 + 96) {
            FUZZ_CHECK(sent[0] == 0 && sent[1] == 0 && sent[2] == 0 && sent[3] == 96);
            FUZZ_CHECK(sent[4] <= 0x80);
            FUZZ_CHECK(Peer().Session(sent.data() + 4, 96, key, iv));
            sessionReady_ = true;
        }
        if (sessionReady_ && !requestSeen && sent.size() == 100 + 4 + 144) {
            const unsigned char* h = sent.data() + 100;
            FUZZ_CHECK(h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 144);
            Bytes plain;
            FUZZ_CHECK(fuzz::OpenSslCbc(false, true, key, iv, h + 4, 144, plain));
            FUZZ_CHECK(plain.size() == agent::kRequestSize);
            FUZZ_CHECK(std::memcmp(plain.data(), request, agent::kRequestSize) == 0);
            requestSeen = true;
            Bytes frame4 = payload;
            if (mode != kRawFrame4) {
                Bytes cipher;
                FUZZ_CHECK(
                    fuzz::OpenSslCbc(true, true, key, iv, payload.data(), payload.size(), cipher));
                frame4 = Frame(cipher);
            }
            inbox.insert(inbox.end(), frame4.begin(), frame4.end());
        }
    }

  private:
    bool sessionReady_ = false;
};

struct StoreSnapshot {
    Bytes sharedKey;
    Bytes envInfo;
    bool operator==(const StoreSnapshot&) const = default;
};

Bytes RawValue(const char* name) {
    unsigned char buffer[agent::kReadScratchSize];
    const size_t n = agent::ReadRegistryValue(kestro::platform::RegistryRoot::CurrentUser,
                                              agent::kStorePath, name, buffer, sizeof buffer);
    return Bytes(buffer, buffer + n);
}

StoreSnapshot Snapshot() {
    return {RawValue(agent::kSharedKeyName), RawValue(agent::kEnvInfoName)};
}

// The registration every execution starts from; a successful one is rolled back to it.
const unsigned char kBaseSeed[agent::kSeedSize] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                   11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kBaseEnvInfo[] = "Kestro      10060020261221";

StoreSnapshot& Baseline() {
    static StoreSnapshot baseline = [] {
        fuzz::UseFreshStore();
        FUZZ_CHECK(agent::StoreRegistration(kBaseSeed, kBaseEnvInfo));
        return Snapshot();
    }();
    return baseline;
}

// The outcome a fourth frame must give, when the peer agreed on the key honestly.
fuzz::ExpectedReply ModelFrame4(Mode mode, const Bytes& payload, const unsigned char key[16],
                                const unsigned char iv[16]) {
    if (mode != kRawFrame4)
        return fuzz::ModelReply(payload.data(), payload.size());
    if (payload.size() < 4)
        return {};
    const size_t announced =
        size_t{payload[0]} << 24 | size_t{payload[1]} << 16 | size_t{payload[2]} << 8 | payload[3];
    if (announced > agent::kFrameCapacity || payload.size() - 4 < announced)
        return {};
    if (announced == 0) {
        fuzz::ExpectedReply empty;
        return empty;
    }
    Bytes plain;
    if (!fuzz::OpenSslCbc(false, true, key, iv, payload.data() + 4, announced, plain))
        return {};
    return fuzz::ModelReply(plain.data(), plain.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 3 + 2048)
        return 0;
    StoreSnapshot& baseline = Baseline();

    ExchangePeer peer;
    peer.mode = static_cast<Mode>(data[0] % 4);
    peer.piece = data[1];
    peer.endResult = (data[2] & 1) ? -1 : 0;
    peer.payload.assign(data + 3, data + size);
    if (peer.mode == kSuccessShaped) {
        peer.payload.resize(agent::kReplySuccessSize, ' ');
        std::memcpy(peer.payload.data() + agent::kReplyCodeOffset, "PB0000", 6);
    }
    // The channel carries at most 1024 cipher bytes, so 1008 of plaintext.
    if ((peer.mode == kEncryptedReply) && peer.payload.size() > 1008)
        return 0;
    if (peer.mode == kRawStream)
        peer.inbox = peer.payload;
    else
        peer.inbox = Frame(Peer().ParamBlock());

    unsigned char request[agent::kRequestSize];
    const kestro::platform::CalendarTime now{2026, 12, 22, 1, 2, 3, 0};
    FUZZ_CHECK(agent::BuildRegistrationRequest("fuzzuser", "1234567890", now, request));
    peer.request = request;

    const agent::RegistrationOutcome outcome = agent::RunRegistrationExchange(peer, request);

    if (peer.mode != kRawStream) {
        FUZZ_CHECK(peer.requestSeen);
        const fuzz::ExpectedReply expected =
            ModelFrame4(peer.mode, peer.payload, peer.key, peer.iv);
        switch (expected.kind) {
        case fuzz::ExpectedReply::Kind::Malformed:
            FUZZ_CHECK(outcome.result == agent::kReplyFailed.number);
            FUZZ_CHECK(outcome.errorCode == agent::kReplyFailed.code);
            FUZZ_CHECK(outcome.errorDesc == agent::kReplyFailed.description);
            break;
        case fuzz::ExpectedReply::Kind::Refused:
            FUZZ_CHECK(outcome.result == agent::kServerRefused);
            FUZZ_CHECK(outcome.errorCode == expected.code);
            FUZZ_CHECK(outcome.errorDesc == expected.description);
            break;
        case fuzz::ExpectedReply::Kind::Registered: {
            FUZZ_CHECK(outcome.result == 0);
            unsigned char seed[agent::kSeedSize];
            unsigned char envInfo[agent::kEnvInfoSize];
            FUZZ_CHECK(agent::ReadSeed(seed) && agent::ReadEnvInfo(envInfo));
            FUZZ_CHECK(std::memcmp(seed, expected.seed, sizeof seed) == 0);
            FUZZ_CHECK(std::memcmp(envInfo, expected.envInfo, sizeof envInfo) == 0);
            break;
        }
        }
    }

    if (outcome.result == 0) {
        FUZZ_CHECK(agent::StoreRegistration(kBaseSeed, kBaseEnvInfo));
        baseline = Snapshot();
    } else {
        FUZZ_CHECK(Snapshot() == baseline);
    }
    return 0;
}

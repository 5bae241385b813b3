/*
 * Answers a registration over an encrypted channel: it sends key-agreement parameters, derives a
 * session key from the peer's public value, decrypts the request, checks the authorization code,
 * burns it and returns the seed. handle_registration does this by blocking on a socket.
 * RegistrationExchange runs the same steps for a caller that moves the frames itself: start,
 * parameter_block, take_public_value, answer, then reply_sent. Both go through decide and
 * build_reply but repeat the steps around them, so a change to one usually belongs in the other.
 */
#include "registration.h"

#include "auth_code.h"
#include "channel.h"
#include "frames.h"
#include "key_agreement.h"
#include "store_access.h"
#include "text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace otpd {

namespace {

// End of the last field: 126 + 10 = 136. Shorter requests are never parsed; longer ones are
// accepted and the extra bytes ignored.
constexpr std::size_t kRequestSize = 136;
constexpr std::size_t kResultOffset = 61;
constexpr std::size_t kResultSize = 6;
// First byte after the echoed header. In a request the identifier starts here, so the identifier
// and code are never echoed; in a reply the seed or the description does.
constexpr std::size_t kBodyOffset = 94;
constexpr std::size_t kIdentifierOffset = 94;
constexpr std::size_t kIdentifierWidth = 32;
constexpr std::size_t kCodeOffset = 126;
constexpr std::size_t kCodeWidth = 10;
// The 20-byte seed takes 40 hex digits, so 94 + 40 = 134. That leaves 26 bytes up to the reply's
// end at 160.
constexpr std::size_t kEnvInfoOffset = 134;
constexpr std::size_t kSuccessReplySize = 160;

// Both pointers refer to string constants, so nothing is owned or freed. A code must have at least
// kResultSize characters, because build_reply copies exactly that many. A null description also
// selects the success layout, the only one that carries the seed.
struct Outcome {
    const char* code;
    const char* description; // null on success
};

// Wipes on every path: the buffers hold the authorization code or the seed.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    // OPENSSL_cleanse is not optimized away, as a plain memset just before the memory is freed
    // could be. It covers the vector's final buffer only, so bytes should be sized once or moved
    // in; growth would free an older buffer unwiped.
    ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void log_line(const std::string& peer, const std::string& text) {
    std::fprintf(stderr, "kestro-otpd: %s: %s\n", peer.c_str(), text.c_str());
}

// The hash a missing user is checked against, so that "no such user" costs the same time as
// "wrong code".
const AuthCodeHash& decoy_hash() {
    // Computed on the first miss and then reused. Initialization of a local static is serialized,
    // so concurrent connections share one hash.
    static const AuthCodeHash decoy = [] {
        AuthCodeHash h;
        hash_auth_code("decoy", h);
        return h;
    }();
    return decoy;
}

// Maps the store's answers to a result code. The record may already hold the user's data when the
// outcome is a refusal, so callers must go by the outcome and not by the record.
Outcome decide(const ServeConfig& config, const std::string& user, const std::string& code,
               UserRecord& record) {
    auto store = open_store(config.db_path, false);
    if (!store) {
        return {kResultServerError, kDescServerError};
    }
    switch (store->find(user, record)) {
    case Lookup::failed:
        report_store_error(*store);
        return {kResultServerError, kDescServerError};
    case Lookup::missing:
        // The result is discarded, so even a code that matches the decoy is refused.
        static_cast<void>(auth_code_matches(code, decoy_hash()));
        return {kResultRefused, kDescRefused};
    case Lookup::found:
        break;
    }
    // The code is checked before the burned state, so only its holder learns it was used.
    if (!auth_code_matches(code, record.code)) {
        return {kResultRefused, kDescRefused};
    }
    // Catches the ordinary repeat. It cannot replace the check inside burn, since another
    // connection may use the code between find and burn.
    if (record.registered_at) {
        return {kResultCodeUsed, kDescCodeUsed};
    }
    // Burn before the seed leaves: if the reply is lost the user needs a new code, but a code
    // can never yield the seed twice.
    switch (store->burn(user, record.code, static_cast<std::int64_t>(std::time(nullptr)))) {
    case BurnOutcome::burned:
        return {kResultRegistered, nullptr};
    // registered_at was empty when read above, but burn found the code no longer usable. The loser
    // of such a race gets no seed.
    case BurnOutcome::already_used:
        return {kResultCodeUsed, kDescCodeUsed};
    // Without a confirmed burn the seed is withheld and the peer gets the server error.
    case BurnOutcome::failed:
        report_store_error(*store);
        break;
    }
    return {kResultServerError, kDescServerError};
}

// The reply echoes the request's header fields (bytes 0 to 93, which hold no secret) and
// carries the result code at 61.
void build_reply(const std::uint8_t* request, const Outcome& outcome, const UserRecord& record,
                 WipedBytes& reply) {
    // A failure reply ends right after its text: the 30 characters of "malformed registration
    // request" give 94 + 30 = 124 bytes.
    std::size_t size = outcome.description == nullptr
                           ? kSuccessReplySize
                           : kBodyOffset + std::strlen(outcome.description);
    // Sets the final size at once, so the buffer never reallocates, and leaves spaces wherever
    // nothing is copied below.
    reply.bytes.assign(size, ' ');
    std::memcpy(reply.bytes.data(), request, kBodyOffset);
    // Must follow the header copy, because bytes 61 to 66 lie inside the header and would be
    // overwritten by the request's own.
    std::memcpy(reply.bytes.data() + kResultOffset, outcome.code, kResultSize);
    if (outcome.description == nullptr) {
        hex_upper(record.seed.data(), record.seed.size(),
                  reinterpret_cast<char*>(reply.bytes.data() + kBodyOffset));
        std::memcpy(reply.bytes.data() + kEnvInfoOffset, record.env_info.data(),
                    record.env_info.size());
    } else {
        std::memcpy(reply.bytes.data() + kBodyOffset, outcome.description,
                    std::strlen(outcome.description));
    }
}

} // namespace

// Until the request decrypts, a failure only ends the exchange with a log line. After that every
// outcome, including malformed and server error, is put into an encrypted reply.
void handle_registration(int fd, const ServeConfig& config, const std::string& peer) {
    auto agreement = KeyAgreement::start(config.group);
    if (!agreement) {
        log_line(peer, "dropped: cannot make the key-agreement parameters");
        return;
    }
    const auto& block = agreement->parameter_block();
    if (FrameStatus s = write_frame(fd, config.timeout_ms, block.data(), block.size());
        s != FrameStatus::ok) {
        log_line(peer, std::string("dropped at frame 1: ") + frame_status_text(s));
        return;
    }

    std::vector<std::uint8_t> public_value;
    if (FrameStatus s = read_frame(fd, config.timeout_ms, public_value); s != FrameStatus::ok) {
        log_line(peer, std::string("dropped at frame 2: ") + frame_status_text(s));
        return;
    }
    SessionKey session;
    // Without a session key no reply can be encrypted, so each failure here is only logged.
    switch (agreement->finish(public_value.data(), public_value.size(), session)) {
    case AgreeOutcome::ok:
        break;
    case AgreeOutcome::bad_public_value:
        log_line(peer, "dropped: public value outside 1 < pub < p-1");
        return;
    case AgreeOutcome::short_secret:
        log_line(peer, "dropped: shared secret shorter than 32 bytes");
        return;
    case AgreeOutcome::failed:
        log_line(peer, "dropped: key agreement failed");
        return;
    }
    agreement.reset();

    std::vector<std::uint8_t> sealed;
    if (FrameStatus s = read_frame(fd, config.timeout_ms, sealed); s != FrameStatus::ok) {
        log_line(peer, std::string("dropped at frame 3: ") + frame_status_text(s));
        return;
    }
    WipedBytes request;
    if (auto plain = channel_decrypt(session, sealed.data(), sealed.size())) {
        // Moving hands over the plaintext buffer itself, leaving no second copy outside the wiping
        // holder.
        request.bytes = std::move(*plain);
    } else {
        // Under a key we do not share there is nobody to answer.
        log_line(peer, "dropped: request does not decrypt under the session key");
        return;
    }

    UserRecord record;
    // Stands unless the request is long enough to parse.
    Outcome outcome{kResultMalformed, kDescMalformed};
    std::string user;
    if (request.bytes.size() >= kRequestSize) {
        user = trim_field(request.bytes.data() + kIdentifierOffset, kIdentifierWidth);
        std::string code = trim_field(request.bytes.data() + kCodeOffset, kCodeWidth);
        outcome = decide(config, user, code, record);
        // This copy of the code lives outside WipedBytes and has to be wiped by hand.
        OPENSSL_cleanse(code.data(), code.size());
    }
    // A request too short to hold its fields still gets its header echoed, space-filled.
    std::uint8_t header[kBodyOffset];
    std::memset(header, ' ', sizeof header);
    // A 50-byte request gives 50 echoed bytes and 44 spaces; a full one gives its first 94 bytes.
    std::memcpy(header, request.bytes.data(), std::min(request.bytes.size(), sizeof header));

    WipedBytes reply;
    build_reply(header, outcome, record, reply);
    auto sealed_reply = channel_encrypt(session, reply.bytes.data(), reply.bytes.size());
    // Starts as failed so that a reply that could not be encrypted is logged as undelivered.
    FrameStatus sent = FrameStatus::failed;
    if (sealed_reply) {
        sent = write_frame(fd, config.timeout_ms, sealed_reply->data(), sealed_reply->size());
    }
    std::string what = "user '" + printable(user) + "': " + outcome.code + " " +
                       (outcome.description != nullptr ? outcome.description : "registered");
    if (sent != FrameStatus::ok) {
        what += std::string(" (reply not delivered: ") + frame_status_text(sent) + ")";
    }
    log_line(peer, what);
}

std::unique_ptr<RegistrationExchange> RegistrationExchange::start(const ServeConfig& config,
                                                                  std::string peer) {
    std::unique_ptr<RegistrationExchange> self(new RegistrationExchange(config, std::move(peer)));
    self->agreement_ = KeyAgreement::start(config.group);
    if (!self->agreement_) {
        log_line(self->peer_, "dropped: cannot make the key-agreement parameters");
        return nullptr;
    }
    return self;
}

RegistrationExchange::~RegistrationExchange() = default;

const std::vector<std::uint8_t>& RegistrationExchange::parameter_block() const {
    // The function returns a reference, so the empty result needs an object that outlives the
    // call.
    static const std::vector<std::uint8_t> none;
    return agreement_ ? agreement_->parameter_block() : none;
}

// Works once per exchange: the agreement is destroyed whatever the outcome, so a second call
// returns false. References from parameter_block must not be used after this call.
bool RegistrationExchange::take_public_value(const std::vector<std::uint8_t>& public_value) {
    if (!agreement_) {
        return false;
    }
    // Kept local until the agreement succeeds, so a non-null session_ means a usable key.
    auto session = std::make_unique<SessionKey>();
    AgreeOutcome agreed = agreement_->finish(public_value.data(), public_value.size(), *session);
    agreement_.reset();
    switch (agreed) {
    case AgreeOutcome::ok:
        session_ = std::move(session);
        return true;
    case AgreeOutcome::bad_public_value:
        log_line(peer_, "dropped: public value outside 1 < pub < p-1");
        return false;
    case AgreeOutcome::short_secret:
        log_line(peer_, "dropped: shared secret shorter than 32 bytes");
        return false;
    case AgreeOutcome::failed:
        break;
    }
    log_line(peer_, "dropped: key agreement failed");
    return false;
}

std::optional<std::vector<std::uint8_t>>
RegistrationExchange::answer(const std::vector<std::uint8_t>& sealed) {
    if (!session_) {
        return std::nullopt;
    }
    WipedBytes request;
    if (auto plain = channel_decrypt(*session_, sealed.data(), sealed.size())) {
        request.bytes = std::move(*plain);
    } else {
        // Under a key we do not share there is nobody to answer.
        log_line(peer_, "dropped: request does not decrypt under the session key");
        return std::nullopt;
    }

    UserRecord record;
    Outcome outcome{kResultMalformed, kDescMalformed};
    std::string user;
    if (request.bytes.size() >= kRequestSize) {
        user = trim_field(request.bytes.data() + kIdentifierOffset, kIdentifierWidth);
        std::string code = trim_field(request.bytes.data() + kCodeOffset, kCodeWidth);
        outcome = decide(config_, user, code, record);
        OPENSSL_cleanse(code.data(), code.size());
    }
    // A request too short to hold its fields still gets its header echoed, space-filled.
    std::uint8_t header[kBodyOffset];
    std::memset(header, ' ', sizeof header);
    std::memcpy(header, request.bytes.data(), std::min(request.bytes.size(), sizeof header));

    WipedBytes reply;
    build_reply(header, outcome, record, reply);
    auto sealed_reply = channel_encrypt(*session_, reply.bytes.data(), reply.bytes.size());
    // One request per session key: a later call finds no session and returns nothing.
    session_.reset();
    result_ = outcome.code;
    outcome_ = "user '" + printable(user) + "': " + outcome.code + " " +
               (outcome.description != nullptr ? outcome.description : "registered");
    // The caller has no frame to send, so the audit line is written here. Calling reply_sent again
    // after an empty result would log a second line or an empty one.
    if (!sealed_reply) {
        reply_sent(FrameStatus::failed);
    }
    return sealed_reply;
}

// Writes the audit text that answer stored, so it must come after answer, once the caller knows
// how the write ended.
void RegistrationExchange::reply_sent(FrameStatus status) {
    std::string what = outcome_;
    if (status != FrameStatus::ok) {
        what += std::string(" (reply not delivered: ") + frame_status_text(status) + ")";
    }
    log_line(peer_, what);
}

void RegistrationExchange::dropped(int frame, FrameStatus status) {
    log_line(peer_, "dropped at frame " + std::to_string(frame) + ": " + frame_status_text(status));
}

} // namespace otpd

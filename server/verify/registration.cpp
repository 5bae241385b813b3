#include "verify/registration.h"

#include "protocol/auth_code.h"
#include "protocol/channel.h"
#include "protocol/cp949.h"
#include "protocol/frames.h"
#include "protocol/key_agreement.h"
#include "protocol/text.h"
#include "store/store_access.h"
#include "verify/audit.h"

#include <kestro/common/secret.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace otpd {

namespace {

constexpr std::size_t kRequestSize = 136;
constexpr std::size_t kResultOffset = 61;
constexpr std::size_t kResultSize = 6;
constexpr std::size_t kBodyOffset = 94;
constexpr std::size_t kIdentifierOffset = 94;
constexpr std::size_t kIdentifierWidth = 32;
constexpr std::size_t kCodeOffset = 126;
constexpr std::size_t kCodeWidth = 10;
constexpr std::size_t kEnvInfoOffset = 134;
constexpr std::size_t kSuccessReplySize = 160;
// Every result code fills its field.
static_assert(std::ranges::all_of(EnumNames<RegistrationResult>::names, [](const auto& code) {
    return code.name.size() == kResultSize;
}));

struct Reply {
    RegistrationResult result;
    const char* description; // null on success
};

// What a successful registration hands out.
struct Grant {
    Seed seed;
    EnvInfo env_info{};
};

// The hash a missing user is checked against, so that "no such user" costs the same time as
// "wrong code".
const AuthCodeHash& decoy_hash() {
    static const AuthCodeHash decoy = [] {
        AuthCodeHash h;
        hash_auth_code("decoy", h);
        return h;
    }();
    return decoy;
}

// The rules' outcomes in the audit log's words, in the order the rules declare them.
constexpr std::array<Outcome, 5> kRegisterWords = {
    Outcome::registered, Outcome::repeated, Outcome::code_used, Outcome::wrong, Outcome::locked};
static_assert(kRegisterWords.size() ==
              static_cast<std::size_t>(policy::RegisterOutcome::locked) + 1);

// The fields arrive in code page 949; the database speaks UTF-8. A database that cannot answer
// is told to `log`.
Reply decide(const RegistrationSettings& config, const std::string& wire_user,
             const std::string& wire_code, const std::string& peer, const Log& log, Grant& grant,
             AuditEvent& event, bool& started_lockout) {
    const std::string address = policy::address_of(peer);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (config.audit_writable && !config.audit_writable()) {
        event.outcome = Outcome::server_error;
        return {RegistrationResult::server_error, kDescServerError};
    }
    // A peer that has guessed too often is answered without any code being checked.
    if (config.peers->judge(address, now) != policy::PeerVerdict::allow) {
        event.outcome = Outcome::peer_limited;
        return {RegistrationResult::refused, kDescPeerLimited};
    }
    auto user = cp949_to_utf8(wire_user);
    kestro::Secret code;
    bool code_converts = cp949_to_utf8(wire_code, code);
    event.user = user.value_or(printable(wire_user));
    auto refuse = [&](Outcome outcome) {
        config.peers->failed(address, now);
        event.outcome = outcome;
        return Reply{RegistrationResult::refused, kDescRefused};
    };
    if (!user || !code_converts) {
        static_cast<void>(auth_code_matches("", decoy_hash()));
        return refuse(Outcome::unknown_user);
    }
    std::string error;
    auto db = config.databases->acquire(error);
    if (!db) {
        log(Severity::error, error);
        event.outcome = Outcome::server_error;
        return {RegistrationResult::server_error, kDescServerError};
    }
    // A lost race makes the decision run again; the code's hash is only computed once per salt.
    std::optional<bool> matched;
    AuthCodeHash checked;
    policy::RegisterOutcome outcome = policy::RegisterOutcome::refused;
    bool disabled = false;
    // Abort, with `why`, when the seed does not open.
    auto decide_user = [&](const StoredUser& record, policy::UserState& next, std::string& why) {
        // A disabled user's code is never checked, and the seed never leaves.
        disabled = record.disabled;
        if (disabled) {
            next = record.state;
            started_lockout = false;
            return Database::Step::keep;
        }
        auto matches = [&] {
            if (!matched || checked.salt != record.code.salt) {
                matched = auth_code_matches(code.text(), record.code);
                checked.salt = record.code.salt;
            }
            return *matched;
        };
        auto decision = policy::decide_registration(record.state, config.rules, now, matches);
        outcome = decision.outcome;
        next = decision.next;
        started_lockout = next.locked_until > now && next.locked_until != record.state.locked_until;
        event.failures = next.failures;
        event.locked_until = next.locked_until;
        if (outcome == policy::RegisterOutcome::registered ||
            outcome == policy::RegisterOutcome::repeated) {
            if (!db->unseal(*user, record, grant.seed, why)) {
                return Database::Step::abort;
            }
            grant.env_info = record.env_info;
            // Written even when nothing changes, so that the seed only leaves on the state
            // that was current: a passcode verified meanwhile ends the repeat.
            return Database::Step::write;
        }
        return next == record.state ? Database::Step::keep : Database::Step::write;
    };
    Lookup found = db->decide(*user, decide_user, error);
    switch (found) {
    case Lookup::failed:
        log(Severity::error, error);
        db.discard();
        event.outcome = Outcome::server_error;
        return {RegistrationResult::server_error, kDescServerError};
    case Lookup::missing:
        static_cast<void>(auth_code_matches(code.text(), decoy_hash()));
        return refuse(Outcome::unknown_user);
    case Lookup::found:
        break;
    }
    if (disabled) {
        // Answered like a wrong code, as a lock is, and after as long: the peer learns nothing
        // of the user.
        static_cast<void>(auth_code_matches(code.text(), decoy_hash()));
        event.outcome = Outcome::disabled;
        event.failures.reset();
        event.locked_until.reset();
        return {RegistrationResult::refused, kDescRefused};
    }
    event.outcome = kRegisterWords[static_cast<std::size_t>(outcome)];
    switch (outcome) {
    case policy::RegisterOutcome::registered:
    case policy::RegisterOutcome::repeated:
        return {RegistrationResult::registered, nullptr};
    case policy::RegisterOutcome::code_used:
        return {RegistrationResult::code_used, kDescCodeUsed};
    case policy::RegisterOutcome::refused:
        config.peers->failed(address, now);
        return {RegistrationResult::refused, kDescRefused};
    case policy::RegisterOutcome::locked:
        // Answered like a wrong code: an unknown user is never locked, so saying "locked"
        // would tell that the user exists.
        return {RegistrationResult::refused, kDescRefused};
    }
    return {RegistrationResult::server_error, kDescServerError};
}

// The reply echoes the request's header fields (bytes 0 to 93, which hold no secret) and
// carries the result code at 61.
void build_reply(const std::uint8_t* request, const Reply& outcome, const Grant& grant,
                 kestro::SecretBuffer& reply) {
    std::size_t size = outcome.description == nullptr
                           ? kSuccessReplySize
                           : kBodyOffset + std::strlen(outcome.description);
    reply.bytes().assign(size, ' ');
    std::memcpy(reply.bytes().data(), request, kBodyOffset);
    const std::string_view code = name_of(outcome.result);
    std::memcpy(reply.bytes().data() + kResultOffset, code.data(), kResultSize);
    if (outcome.description == nullptr) {
        hex_upper(grant.seed.data(), grant.seed.size(),
                  reinterpret_cast<char*>(reply.bytes().data() + kBodyOffset));
        std::memcpy(reply.bytes().data() + kEnvInfoOffset, grant.env_info.data(),
                    grant.env_info.size());
    } else {
        std::memcpy(reply.bytes().data() + kBodyOffset, outcome.description,
                    std::strlen(outcome.description));
    }
}

} // namespace

std::unique_ptr<RegistrationExchange>
RegistrationExchange::start(const RegistrationSettings& config, std::string peer, const Log& log,
                            const AuditSink& audit) {
    return start(config, std::move(peer), log, audit, KeyAgreement::start(config.group));
}

std::unique_ptr<RegistrationExchange>
RegistrationExchange::start(const RegistrationSettings& config, std::string peer, const Log& log,
                            const AuditSink& audit, std::unique_ptr<KeyAgreement> agreement) {
    std::unique_ptr<RegistrationExchange> self(
        new RegistrationExchange(config, std::move(peer), log, audit));
    self->agreement_ = std::move(agreement);
    if (!self->agreement_) {
        self->log_line(Severity::error, "dropped: cannot make the key-agreement parameters");
        return nullptr;
    }
    return self;
}

RegistrationExchange::~RegistrationExchange() = default;

const std::vector<std::uint8_t>& RegistrationExchange::parameter_block() const {
    static const std::vector<std::uint8_t> none;
    return agreement_ ? agreement_->parameter_block() : none;
}

bool RegistrationExchange::take_public_value(const std::vector<std::uint8_t>& public_value) {
    if (!agreement_) {
        return false;
    }
    auto session = std::make_unique<SessionKey>();
    AgreeOutcome agreed = agreement_->finish(public_value.data(), public_value.size(), *session);
    agreement_.reset();
    switch (agreed) {
    case AgreeOutcome::ok:
        session_ = std::move(session);
        return true;
    case AgreeOutcome::bad_public_value:
        log_line(Severity::warning, "dropped: public value outside 1 < pub < p-1");
        return false;
    case AgreeOutcome::short_secret:
        log_line(Severity::warning, "dropped: shared secret shorter than 32 bytes");
        return false;
    case AgreeOutcome::failed:
        break;
    }
    log_line(Severity::error, "dropped: key agreement failed");
    return false;
}

std::optional<std::vector<std::uint8_t>>
RegistrationExchange::answer(const std::vector<std::uint8_t>& sealed) {
    if (!session_) {
        return std::nullopt;
    }
    kestro::SecretBuffer request;
    if (auto plain = channel_decrypt(*session_, sealed.data(), sealed.size())) {
        request = kestro::SecretBuffer(std::move(*plain));
    } else {
        // Under a key we do not share there is nobody to answer.
        log_line(Severity::warning, "dropped: request does not decrypt under the session key");
        return std::nullopt;
    }

    Grant grant;
    Reply outcome{RegistrationResult::malformed, kDescMalformed};
    event_ =
        AuditEvent{.event = AuditKind::registration, .outcome = Outcome::malformed, .peer = peer_};
    if (request.bytes().size() >= kRequestSize) {
        std::string user = trim_field(request.bytes().data() + kIdentifierOffset, kIdentifierWidth);
        kestro::Secret code = trim_field(request.bytes().data() + kCodeOffset, kCodeWidth);
        outcome = decide(config_, user, code.text(), peer_, log_, grant, event_, started_lockout_);
    }
    // The record goes in before any seed leaves: a registration whose record cannot be written
    // is answered as the server's failure, whatever was decided.
    recorded_ = audit(audit_, event_);
    if (!recorded_) {
        outcome = {RegistrationResult::server_error, kDescServerError};
    }
    // A request too short to hold its fields still gets its header echoed, space-filled.
    std::uint8_t header[kBodyOffset];
    std::memset(header, ' ', sizeof header);
    std::memcpy(header, request.bytes().data(), std::min(request.bytes().size(), sizeof header));

    kestro::SecretBuffer reply;
    build_reply(header, outcome, grant, reply);
    auto sealed_reply = channel_encrypt(*session_, reply.bytes().data(), reply.bytes().size());
    session_.reset();
    result_ = outcome.result;
    if (!sealed_reply) {
        reply_sent(FrameStatus::failed);
    }
    return sealed_reply;
}

void RegistrationExchange::reply_sent(FrameStatus status) {
    if (status != FrameStatus::ok && recorded_) {
        event_.detail = "reply not delivered: ";
        event_.detail += name_of(status);
        audit(audit_, event_);
    }
}

void RegistrationExchange::dropped(int frame, FrameStatus status) {
    // A peer that went away or fell silent is ordinary; one that sent what no token sends is not.
    const bool gone = status == FrameStatus::closed || status == FrameStatus::timed_out;
    log_line(gone ? Severity::info : Severity::warning,
             "dropped at frame " + std::to_string(frame) + ": " + std::string(name_of(status)));
}

void RegistrationExchange::log_line(Severity severity, const std::string& text) const {
    log_(severity, peer_ + ": " + text);
}

} // namespace otpd

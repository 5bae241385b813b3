// One registration connection, server side: key agreement, request, reply.
#pragma once

#include "policy/peer_limit.h"
#include "policy/verifier.h"
#include "protocol/dh_group.h"
#include "protocol/frames.h"
#include "protocol/key_agreement.h"
#include "protocol/log.h"
#include "protocol/result_code.h"
#include "store/database_pool.h"
#include "store/user_store.h"
#include "verify/audit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

// The descriptions that follow a result code at reply offset 94.
constexpr const char* kDescRefused = "unknown user or wrong authorization code";
constexpr const char* kDescCodeUsed = "authorization code already used";
constexpr const char* kDescMalformed = "malformed registration request";
constexpr const char* kDescServerError = "registration server error";
constexpr const char* kDescPeerLimited =
    "too many wrong authorization codes from this address; try again later";

// What every exchange of a server decides with (the service's ServeConfig holds it).
struct RegistrationSettings {
    // One open database per worker that needs it, kept between exchanges.
    std::shared_ptr<DatabasePool> databases;
    DhGroup group;
    policy::Settings rules;
    // Shared by every connection of the server.
    std::shared_ptr<policy::PeerLimit> peers;
    // Whether the audit log can take records now (none given: always). While it cannot, a
    // registration answers the server-error code before its code is checked: nothing is
    // decided that could not be recorded.
    std::function<bool()> audit_writable;
};

// One registration exchange in steps, for a transport that moves the frames itself and runs the
// steps (each a Diffie-Hellman computation or a database decision) where they cannot stall it.
// `peer` is the remote "ADDRESS:PORT"; wrong codes are counted against its address. A step that
// ends the exchange before a reply tells `log` why, and the exchange's audit line goes to
// `audit`; a step is never called after one that failed.
class RegistrationExchange {
  public:
    // Draws the server's key pair; nothing if the group cannot be used. The config, the log and
    // the sink outlive the exchange.
    static std::unique_ptr<RegistrationExchange> start(const RegistrationSettings& config,
                                                       std::string peer, const Log& log,
                                                       const AuditSink& audit);
    // The same with a key pair made beforehand (KeyAgreement::start on the config's group);
    // nothing, told to `log`, when there is none.
    static std::unique_ptr<RegistrationExchange> start(const RegistrationSettings& config,
                                                       std::string peer, const Log& log,
                                                       const AuditSink& audit,
                                                       std::unique_ptr<KeyAgreement> agreement);
    ~RegistrationExchange();
    RegistrationExchange(const RegistrationExchange&) = delete;
    RegistrationExchange& operator=(const RegistrationExchange&) = delete;

    // Frame 1, the parameter block.
    const std::vector<std::uint8_t>& parameter_block() const;

    // Frame 2: false when the public value ends the exchange.
    bool take_public_value(const std::vector<std::uint8_t>& public_value);

    // Frame 3 in, the sealed reply out; nothing when the request does not decrypt.
    std::optional<std::vector<std::uint8_t>> answer(const std::vector<std::uint8_t>& sealed);

    // The exchange's audit line is written before its reply is made; a reply that did not go
    // out adds a line that says so.
    void reply_sent(FrameStatus status);

    // The transport could not move frame `frame` (1 to 3): tells the log.
    void dropped(int frame, FrameStatus status);

    // The result code the reply carries, once `answer` has made one.
    RegistrationResult result() const { return result_; }
    // The answer repeated an interrupted registration.
    bool repeated() const { return event_.outcome == Outcome::repeated; }
    // The wrong code this exchange checked locked the user.
    bool started_lockout() const { return started_lockout_; }

  private:
    RegistrationExchange(const RegistrationSettings& config, std::string peer, const Log& log,
                         const AuditSink& audit)
        : config_(config), peer_(std::move(peer)), log_(log), audit_(audit) {}

    // "PEER: text" to the log.
    void log_line(Severity severity, const std::string& text) const;

    const RegistrationSettings& config_;
    std::string peer_;
    const Log& log_;
    const AuditSink& audit_;
    std::unique_ptr<KeyAgreement> agreement_;
    std::unique_ptr<SessionKey> session_;
    AuditEvent event_;
    RegistrationResult result_ = RegistrationResult::server_error;
    bool started_lockout_ = false;
    bool recorded_ = false; // the audit line of the answer went in
};

} // namespace otpd

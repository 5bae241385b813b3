// One registration connection, server side: key agreement, request, reply.
#pragma once

#include "dh_group.h"
#include "policy/peer_limit.h"
#include "policy/verifier.h"

#include <memory>
#include <optional>
#include <string>

namespace otpd {

// Result codes at reply offset 61, with the description that follows at offset 94.
constexpr const char* kResultRegistered = "PB0000";
// An unknown user and a wrong code answer alike, so a peer cannot probe for user names.
constexpr const char* kResultRefused = "PB0101";
constexpr const char* kResultCodeUsed = "PB0102";
constexpr const char* kResultMalformed = "PB0103";
constexpr const char* kResultServerError = "PB0199";

constexpr const char* kDescRefused = "unknown user or wrong authorization code";
constexpr const char* kDescCodeUsed = "authorization code already used";
constexpr const char* kDescMalformed = "malformed registration request";
constexpr const char* kDescServerError = "registration server error";
constexpr const char* kDescPeerLimited =
    "too many wrong authorization codes from this address; try again later";

struct ServeConfig {
    std::string db_path;
    std::optional<std::string> key_file;
    DhGroup group;
    int timeout_ms = 10000;
    policy::Settings rules;
    // Shared by every connection of the server.
    std::shared_ptr<policy::PeerLimit> peers = std::make_shared<policy::PeerLimit>();
};

// Runs the exchange on a connected socket and writes its audit line. `peer` is the remote
// "ADDRESS:PORT"; wrong codes are counted against its address. Never throws; the caller closes
// the socket.
void handle_registration(int fd, const ServeConfig& config, const std::string& peer);

} // namespace otpd

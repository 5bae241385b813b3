// One registration connection, server side: key agreement, request, reply.
#pragma once

#include "dh_group.h"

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

struct ServeConfig {
    std::string db_path;
    DhGroup group;
    int timeout_ms = 10000;
};

// Runs the exchange on a connected socket and logs one line about it to stderr. Never throws;
// the caller closes the socket.
void handle_registration(int fd, const ServeConfig& config, const std::string& peer);

} // namespace otpd

// Where the OTP server is and how long it is waited for: section OTPServer of
// KestroConfiguration.ini, keys IP (default "0.0.0.0"), Port (default 0, low 16 bits used),
// Timeout (seconds, default 30, 0 for none) and MinPrimeBits (default 512). The file is the one
// beside the host process's executable; on POSIX an installed token also looks in the places of
// platform::RegistrationConfigurationPlaces first.
#pragma once

#include <cstdint>
#include <string>

#include "kestro/platform/config_places.h"

namespace kestro::agent {

inline constexpr char kConfigurationFileName[] = "KestroConfiguration.ini";

// The configuration file beside hostExecutable: cut after its last path separator, with the file
// name appended. Where file names ignore case the path is lower-cased first, as the token has
// always done there; elsewhere lower-casing would name another file and the path keeps its case.
// An executable path without a separator gives the empty path (no file).
std::string ConfigurationPathFor(const std::string& hostExecutable);

// The file RegisterOTP reads for a host at hostExecutable: the first configuration place that
// holds a file, else (missing) the one beside the executable.
platform::ConfigurationChoice RegistrationConfiguration(const std::string& hostExecutable);

struct ServerAddress {
    std::string host; // a dotted-quad address or a host name
    std::uint16_t port = 0;
};

// Reads IP and Port from section OTPServer of the file at path (read afresh each time); a
// missing file or key takes the default, an empty path reads as a missing file.
ServerAddress ReadServerAddress(const std::string& path);

inline constexpr unsigned kDefaultTimeoutSeconds = 30;
// A day: longer than any server takes, short enough to be counted in milliseconds.
inline constexpr unsigned kMaxTimeoutSeconds = 86400;
// The smallest prime the crypto library takes (64 bytes); a setting below it changes nothing.
inline constexpr unsigned kDefaultMinPrimeBits = 512;

struct RegistrationLimits {
    // The connect, each send and each frame received must be done within this many seconds;
    // 0 waits as long as the network layer lets it.
    unsigned timeoutSeconds = kDefaultTimeoutSeconds;
    // A server whose key-agreement prime has fewer bits is refused before anything is sent.
    unsigned minPrimeBits = kDefaultMinPrimeBits;
};

// Reads Timeout and MinPrimeBits from section OTPServer of the file at path, as
// ReadServerAddress reads its keys. A Timeout above kMaxTimeoutSeconds (a negative one reads as
// such) counts as kMaxTimeoutSeconds; a MinPrimeBits below kDefaultMinPrimeBits as the default.
RegistrationLimits ReadRegistrationLimits(const std::string& path);

} // namespace kestro::agent

// Where the OTP server is: section OTPServer of KestroConfiguration.ini, keys IP (default
// "0.0.0.0") and Port (default 0, low 16 bits used). The file is the one beside the host
// process's executable; on POSIX an installed token also looks in the places of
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

} // namespace kestro::agent

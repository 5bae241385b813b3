// The network time that GetNtpTime and GetNtpTimeSecond report: our UTC clock corrected by the
// offset measured against the time server named in KestroConfiguration.ini.
#pragma once

#include "kestro/platform/config_places.h"

namespace kestro::nettime {

struct NetworkTime {
    int year, month, day, hour, minute, second;
    char text[20];
};

// The server asked when the configuration names none.
inline constexpr const char* kDefaultTimeServer = "pool.ntp.org";
inline constexpr const char* kConfigurationFileName = "KestroConfiguration.ini";

// 0 success, 101 network layer failed to start, 102 version not granted, 201 query failed.
int QueryNetworkTime(NetworkTime& out);
// The same with the INI directory and the port given (tests use them); QueryNetworkTime
// calls it with the current directory and 123.
int QueryNetworkTimeAt(const char* configDirectory, unsigned short port, NetworkTime& out);

// The file whose [Environment] NTPServer names the time server: the one in configDirectory
// (none when it is null or empty); where there is none there, on POSIX, the first of the
// configuration places of an installed token (platform::EnvironmentConfigurationPlaces).
platform::ConfigurationChoice TimeConfiguration(const char* configDirectory);

} // namespace kestro::nettime

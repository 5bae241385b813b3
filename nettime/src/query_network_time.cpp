#include "kestro/nettime/query_network_time.h"

#include <cstdio>
#include <string>

#include "kestro/nettime/time_server_client.h"
#include "kestro/platform/ini.h"
#include "kestro/platform/net.h"
#include "kestro/platform/paths.h"

namespace kestro::nettime {
namespace {

constexpr int kSuccess = 0;
constexpr int kNetworkDidNotStart = 101;
constexpr int kVersionNotGranted = 102;
constexpr int kQueryFailed = 201;

constexpr platform::NetworkVersion kNetworkVersion{1, 1};
constexpr std::size_t kServerCapacity = 260;

std::string FileIn(const char* directory) {
    if (!directory || !*directory)
        return {};
    // A string, so a directory of any length keeps its whole name instead of being cut or
    // overrunning a path buffer. The separator is added even after a trailing one; harmless.
    std::string path = directory;
    path += platform::PathSeparator();
    path += kConfigurationFileName;
    return path;
}

// The NTPServer setting, or the default.
void ReadTimeServer(const char* configDirectory, char (&server)[kServerCapacity]) {
    const platform::ConfigurationChoice config = TimeConfiguration(configDirectory);
    if (config.place.path.empty()) {
        // No file of ours to read (without a directory the root's would be read).
        std::snprintf(server, sizeof server, "%s", kDefaultTimeServer);
        return;
    }
    platform::ReadProfileString("Environment", "NTPServer", kDefaultTimeServer, server,
                                sizeof server, config.place.path.c_str());
}

} // namespace

int QueryNetworkTimeAt(const char* configDirectory, unsigned short port, NetworkTime& out) {
    out = NetworkTime{};
    char server[kServerCapacity];
    ReadTimeServer(configDirectory, server);

    platform::NetworkVersion granted{};
    if (!platform::StartNetwork(kNetworkVersion, granted))
        return kNetworkDidNotStart;
    if (granted.major != kNetworkVersion.major || granted.minor != kNetworkVersion.minor) {
        platform::StopNetwork();
        return kVersionNotGranted;
    }

    TimeServerClient client;
    TimeReply reply;
    if (!client.Query(server, reply, port)) {
        platform::StopNetwork();
        return kQueryFailed;
    }

    // Read the clock after the query has ended, then move it onto the server's time.
    const platform::CalendarTime utc = NetTimeStamp::Now().PlusOffset(reply.offset).ToCalendar();
    out.year = utc.year;
    out.month = utc.month;
    out.day = utc.day;
    out.hour = utc.hour;
    out.minute = utc.minute;
    out.second = utc.second;
    std::snprintf(out.text, sizeof out.text, "%04d-%02d-%02d %02d:%02d:%02d", utc.year, utc.month,
                  utc.day, utc.hour, utc.minute, utc.second);
    platform::StopNetwork();
    return kSuccess;
}

platform::ConfigurationChoice TimeConfiguration(const char* configDirectory) {
    const std::string inDirectory = FileIn(configDirectory);
    const std::string executable = platform::HostExecutablePath();
    const std::size_t cut = executable.rfind(platform::PathSeparator());
    const std::string beside = cut == std::string::npos
                                   ? std::string()
                                   : executable.substr(0, cut + 1) + kConfigurationFileName;
    return platform::ChooseConfiguration(
        platform::EnvironmentConfigurationPlaces(kConfigurationFileName, inDirectory, beside),
        {inDirectory, "current directory"});
}

int QueryNetworkTime(NetworkTime& out) {
    const std::string directory = platform::CurrentDirectory();
    return QueryNetworkTimeAt(directory.c_str(), TimeServerClient::kTimePort, out);
}

} // namespace kestro::nettime

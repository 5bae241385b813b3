// Starting and releasing Windows Sockets. The caller checks the version granted.
#include "kestro/platform/net.h"

#include <winsock2.h>

namespace kestro::platform {

bool StartNetwork(NetworkVersion requested, NetworkVersion& granted) {
    if (requested.major > 0xff || requested.minor > 0xff)
        return false;
    WSADATA data{};
    const WORD version =
        MAKEWORD(static_cast<BYTE>(requested.major), static_cast<BYTE>(requested.minor));
    if (WSAStartup(version, &data) != 0)
        return false;
    granted.major = LOBYTE(data.wVersion);
    granted.minor = HIBYTE(data.wVersion);
    return true;
}

void StopNetwork() {
    WSACleanup();
}

} // namespace kestro::platform

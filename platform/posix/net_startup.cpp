// The network layer on posix: BSD sockets need no start-up, so every version asked for is
// granted and there is nothing to release.
#include "kestro/platform/net.h"

namespace kestro::platform {

bool StartNetwork(NetworkVersion requested, NetworkVersion& granted) {
    granted = requested;
    return true;
}

void StopNetwork() {}

} // namespace kestro::platform

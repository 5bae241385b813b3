// Bodies of GetNtpTime and GetNtpTimeSecond over the network time query. They touch neither the
// token store nor the crypto library, so they run without LockMethodBody().
#pragma once

#include <string>

namespace kestro::agent {

// The network time as "YYYY-MM-DD hh:mm:ss" (UTC), or empty when no time was obtained.
std::string NetworkTimeText();
// The second of the minute of the network time, 0 to 59, or -1 when no time was obtained.
int NetworkTimeSecond();

} // namespace kestro::agent

/*
 * Tells a person at a terminal which server is about to be contacted, looking up the address only
 * for that message.
 */
#include "register_progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kestro/agent/registration_config.h"
#include "kestro/platform/paths.h"

namespace kestro::cli {

void ShowRegistrationTarget() {
    // Standard error is tested, not standard output, because the message goes there; redirecting
    // stdout alone does not silence it.
    if (!isatty(STDERR_FILENO))
        return;
    // The file and the values RegisterOTP itself will read.
    const agent::ServerAddress server = agent::ReadServerAddress(
        agent::RegistrationConfiguration(platform::HostExecutablePath()).place.path);
    std::fprintf(stderr, "connecting to %s:%u\xE2\x80\xA6\n", server.host.c_str(),
                 static_cast<unsigned>(server.port));
}

} // namespace kestro::cli

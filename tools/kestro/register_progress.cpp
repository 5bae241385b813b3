#include "register_progress.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kestro/platform/ini.h"
#include "kestro/platform/paths.h"

namespace kestro::cli {

void ShowRegistrationTarget() {
    if (!isatty(STDERR_FILENO))
        return;
    // Read as RegisterOTP reads it: [OTPServer] IP and Port, the low 16 bits of the port.
    const std::string ini = (std::filesystem::path(platform::HostExecutablePath()).parent_path() /
                             "KestroConfiguration.ini")
                                .string();
    char host[260];
    platform::ReadProfileString("OTPServer", "IP", "0.0.0.0", host, sizeof host, ini.c_str());
    const unsigned port = platform::ReadProfileInt("OTPServer", "Port", 0, ini.c_str()) & 0xFFFF;
    std::fprintf(stderr, "connecting to %s:%u\xE2\x80\xA6\n", host, port);
}

} // namespace kestro::cli

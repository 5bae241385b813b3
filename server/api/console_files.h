// The console's files, compiled into the program: the build generates their table from
// server/console/ (embed_console.cmake), so the page a server serves is always the one made for
// its own routes, with nothing to install beside it.
#pragma once

#include <span>
#include <string_view>

namespace otpd {

struct ConsoleFile {
    std::string_view name;  // its path under /console/, "index.html"
    std::string_view bytes; // as it is in the source tree
};

std::span<const ConsoleFile> console_files();

} // namespace otpd

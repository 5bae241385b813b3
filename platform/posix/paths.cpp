/*
 * Looks up the host executable, a loaded module, the working directory and the user through system
 * calls, with small helpers for files and sleeping. A lookup that finds nothing gives an empty
 * string, not an error code. ModulePathOf resolves the name the dynamic linker holds and turns to
 * HostExecutablePath for the main program. Nothing is kept between calls, so they need no order.
 */
#include "kestro/platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kestro::platform {
namespace {

// Longer links than this are not paths anyone can open anyway.
constexpr std::size_t kMaxLinkBytes = 1 << 16;

std::string ReadLink(const char* link) {
    for (std::size_t capacity = 256; capacity <= kMaxLinkBytes; capacity *= 2) {
        std::vector<char> buffer(capacity);
        const ssize_t len = readlink(link, buffer.data(), capacity);
        if (len < 0)
            return {};
        // readlink cuts a long target short without an error, so a full buffer counts as cut: a
        // 300-byte target fills 256 bytes and is read again with 512.
        if (static_cast<std::size_t>(len) < capacity)
            return std::string(buffer.data(), static_cast<std::size_t>(len));
    }
    return {};
}

std::string RealPath(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

} // namespace

char PathSeparator() {
    return '/';
}

std::string HostExecutablePath() {
    return ReadLink("/proc/self/exe");
}

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP))
        return {};
    // The main program's link map has no name of its own.
    if (!map || !map->l_name || map->l_name[0] == '\0')
        return HostExecutablePath();
    std::string path = RealPath(map->l_name);
    // A name that no longer resolves, such as a deleted module's, is returned as the linker holds
    // it.
    return path.empty() ? std::string(map->l_name) : path;
}

std::string ShortPathOf(const std::string& path) {
    return path;
}

std::string CurrentDirectory() {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd)
        return {};
    std::string result(cwd);
    std::free(cwd);
    return result;
}

std::string UserName() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry's strings did not fit, so the buffer doubles, up to 1 MiB. Without an
    // entry found stays null and USER decides.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_name && found->pw_name[0] != '\0')
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? std::string(user) : std::string();
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void DeleteFileQuietly(const std::string& path) {
    unlink(path.c_str());
}

void SleepMilliseconds(unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the unslept time back into left, so a signal does not restart the whole
    // wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace kestro::platform

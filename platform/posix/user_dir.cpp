#include "user_dir.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestro::platform::posix {
namespace {

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsPrivateDirectory(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes every missing level of path; new levels are 0700 regardless of the umask.
bool MakeDirectories(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string level = path.substr(0, at);
        if (mkdir(level.c_str(), 0700) == 0) {
            if (chmod(level.c_str(), 0700) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string HomeDirectory() {
    std::string home = EnvValue("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string UserDirectoryPath() {
    std::string dir = EnvValue("KESTRO_HOME");
    if (!dir.empty())
        return dir;
    dir = EnvValue("XDG_DATA_HOME");
    if (!dir.empty() && dir[0] == '/')
        return dir + "/kestro";
    const std::string home = HomeDirectory();
    if (home.empty())
        return {};
    return home + "/.local/share/kestro";
}

DirStatus PrepareUserDirectory(const std::string& dir, bool create) {
    if (dir.empty())
        return DirStatus::Failed;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return errno == EACCES ? DirStatus::AccessDenied : DirStatus::Failed;
        if (!create)
            return DirStatus::Missing;
        if (!MakeDirectories(dir))
            return errno == EACCES ? DirStatus::AccessDenied : DirStatus::Failed;
        if (stat(dir.c_str(), &st) != 0)
            return DirStatus::Failed;
    }
    return IsPrivateDirectory(st) ? DirStatus::Ok : DirStatus::AccessDenied;
}

bool IsPrivateFile(const struct stat& st, mode_t forbiddenModeBits) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & forbiddenModeBits) == 0;
}

} // namespace kestro::platform::posix

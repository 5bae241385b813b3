// The configuration chain of an installed token: the file named by the environment, the
// user's, the machine's, and last the one beside the program (the only place on Windows).
#include "kestro/platform/config_places.h"

#include <cstdlib>
#include <sys/stat.h>

#include "user_dir.h"

namespace kestro::platform {
namespace {

std::string EnvValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::vector<ConfigurationPlace>
RegistrationConfigurationPlaces(const std::string& fileName, const std::string& besideExecutable) {
    std::vector<ConfigurationPlace> places;
    const std::string named = EnvValue("KESTRO_CONFIG");
    if (!named.empty())
        places.push_back({named, "KESTRO_CONFIG"});
    // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored, as is a missing home.
    const std::string xdg = EnvValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
        places.push_back({xdg + "/kestro/" + fileName, "XDG_CONFIG_HOME"});
    } else if (const std::string home = posix::HomeDirectory(); !home.empty()) {
        places.push_back({home + "/.config/kestro/" + fileName, "~/.config/kestro"});
    }
    places.push_back({"/etc/kestro/" + fileName, "/etc/kestro"});
    if (!besideExecutable.empty())
        places.push_back({besideExecutable, "beside the executable"});
    return places;
}

std::vector<ConfigurationPlace>
EnvironmentConfigurationPlaces(const std::string& fileName, const std::string& inCurrentDirectory,
                               const std::string& besideExecutable) {
    std::vector<ConfigurationPlace> places;
    if (!inCurrentDirectory.empty())
        places.push_back({inCurrentDirectory, "current directory"});
    for (auto& place : RegistrationConfigurationPlaces(fileName, besideExecutable))
        places.push_back(std::move(place));
    return places;
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace kestro::platform

// On Windows the token reads the configuration files its hosts have always placed: the one
// beside the host program, and for the time methods the one in the current directory.
#include "kestro/platform/config_places.h"

#include <windows.h>

namespace kestro::platform {

std::vector<ConfigurationPlace>
RegistrationConfigurationPlaces(const std::string&, const std::string& besideExecutable) {
    std::vector<ConfigurationPlace> places;
    if (!besideExecutable.empty())
        places.push_back({besideExecutable, "beside the executable"});
    return places;
}

std::vector<ConfigurationPlace>
EnvironmentConfigurationPlaces(const std::string&, const std::string& inCurrentDirectory,
                               const std::string&) {
    std::vector<ConfigurationPlace> places;
    if (!inCurrentDirectory.empty())
        places.push_back({inCurrentDirectory, "current directory"});
    return places;
}

bool IsRegularFile(const std::string& path) {
    if (path.empty())
        return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

} // namespace kestro::platform

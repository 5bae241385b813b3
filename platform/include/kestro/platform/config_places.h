// Where the token looks for its configuration file (KestroConfiguration.ini). The first place
// that holds a file wins for the whole file: sections are never merged across places.
#pragma once

#include <string>
#include <vector>

namespace kestro::platform {

struct ConfigurationPlace {
    std::string path;
    std::string origin; // how the place was found, for doctor: "KESTRO_CONFIG", "/etc/kestro", ...
};

// The places of the [OTPServer] file, in order. On POSIX: $KESTRO_CONFIG (a file),
// $XDG_CONFIG_HOME/kestro/<name> (~/.config/kestro/ when unset), /etc/kestro/<name>, then
// besideExecutable. On Windows besideExecutable alone. An empty besideExecutable is left out.
std::vector<ConfigurationPlace>
RegistrationConfigurationPlaces(const std::string& fileName, const std::string& besideExecutable);

// The places of the [Environment] file: inCurrentDirectory first; then, on POSIX, the places of
// the [OTPServer] file. On Windows the current directory alone.
std::vector<ConfigurationPlace>
EnvironmentConfigurationPlaces(const std::string& fileName, const std::string& inCurrentDirectory,
                               const std::string& besideExecutable);

// Whether path names a regular file (following links).
bool IsRegularFile(const std::string& path);

struct ConfigurationChoice {
    ConfigurationPlace place;
    bool exists = false;
};

// The first place that holds a file. When none does, the first of places is named (missing),
// so that doctor points at the place a new file is expected.
inline ConfigurationChoice ChooseConfiguration(const std::vector<ConfigurationPlace>& places,
                                               const ConfigurationPlace& whenNone) {
    for (const auto& place : places)
        if (IsRegularFile(place.path))
            return {place, true};
    return {whenNone, false};
}

} // namespace kestro::platform

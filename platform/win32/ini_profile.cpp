// INI reading through the profile functions themselves (GetPrivateProfileStringA/IntA), which
// the configuration file is written for.
#include "kestro/platform/ini.h"

#include <climits>
#include <cstring>
#include <windows.h>

namespace kestro::platform {

std::size_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, std::size_t size, const char* path) {
    if (!buffer || size == 0)
        return 0;
    const char* fallback = defaultValue ? defaultValue : "";
    // A null section or key would make the profile function list names instead of reading a
    // value: both read as missing here.
    if (!section || !key || !path) {
        std::size_t length = std::strlen(fallback);
        while (length > 0 && fallback[length - 1] == ' ')
            --length;
        if (length > size - 1)
            length = size - 1;
        std::memcpy(buffer, fallback, length);
        buffer[length] = '\0';
        return length;
    }
    const DWORD capacity = size > UINT_MAX ? UINT_MAX : static_cast<DWORD>(size);
    return GetPrivateProfileStringA(section, key, fallback, buffer, capacity, path);
}

unsigned int ReadProfileInt(const char* section, const char* key, int defaultValue,
                            const char* path) {
    if (!section || !key || !path)
        return static_cast<unsigned int>(defaultValue);
    return GetPrivateProfileIntA(section, key, defaultValue, path);
}

} // namespace kestro::platform

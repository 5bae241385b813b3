// Paths, the user and pauses through kernel32 and advapi32, in their ANSI forms.
#include "kestro/platform/paths.h"

#include <windows.h>

#include <lmcons.h>

namespace kestro::platform {
namespace {

// The longest path the ANSI functions can hand back.
constexpr DWORD kMaxLongPath = 32768;

// Doubles the buffer from MAX_PATH (260) until name and terminator fit. At 33280, the first
// doubling past kMaxLongPath, a name still cut gives an empty string.
std::string ModuleFileName(HMODULE module) {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD got = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
        if (got == 0)
            return {};
        // A full buffer means the name was cut: try again with more room.
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        if (path.size() >= kMaxLongPath)
            return {};
        path.resize(path.size() * 2);
    }
}

} // namespace

char PathSeparator() {
    return '\\';
}

std::string HostExecutablePath() {
    return ModuleFileName(nullptr);
}

// Finds the module whose image contains the address, or returns an empty string if none does. The
// reference count stays unchanged, so no FreeLibrary is owed.
std::string ModulePathOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return {};
    return ModuleFileName(module);
}

// Falls back to the path as given when Windows yields no short form, for example because the file
// does not exist.
std::string ShortPathOf(const std::string& path) {
    const DWORD need = GetShortPathNameA(path.c_str(), nullptr, 0);
    if (need == 0)
        return path;
    std::string shortPath(need, '\0');
    const DWORD got = GetShortPathNameA(path.c_str(), shortPath.data(), need);
    // On success the length leaves out the terminator, so it is below need; otherwise the path
    // grew between the two calls.
    if (got == 0 || got >= need)
        return path;
    shortPath.resize(got);
    return shortPath;
}

std::string CurrentDirectory() {
    const DWORD need = GetCurrentDirectoryA(0, nullptr);
    if (need == 0)
        return {};
    std::string directory(need, '\0');
    // The first call counted the terminator, this one does not: "C:\" gives 4, then 3.
    const DWORD got = GetCurrentDirectoryA(need, directory.data());
    if (got == 0 || got >= need)
        return {};
    directory.resize(got);
    return directory;
}

std::string UserName() {
    char name[UNLEN + 1] = {};
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size))
        return {};
    return name;
}

// Directories count too, and any failure to read the attributes reads as absent.
bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void DeleteFileQuietly(const std::string& path) {
    DeleteFileA(path.c_str());
}

void SleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

} // namespace kestro::platform

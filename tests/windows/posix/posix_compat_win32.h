// The two POSIX calls the native agent tests make for their fresh per-user store, on Windows.
// There the per-user store is the registry's HKEY_CURRENT_USER, so choosing a new KESTRO_HOME
// means starting from an empty token store: setenv("KESTRO_HOME", ...) empties
// HKEY_CURRENT_USER\Software\Kestro. Forced into each native test source (-include).
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

inline char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0)
        return nullptr;
    return pattern;
}

inline int setenv(const char* name, const char* value, int) {
    if (std::strcmp(name, "KESTRO_HOME") == 0)
        RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Kestro");
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

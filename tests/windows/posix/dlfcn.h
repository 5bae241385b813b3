// dlopen and its friends over LoadLibraryA and GetProcAddress, for the native test sources that
// load the agent the way a Linux host does.
#pragma once

#include <windows.h>

#include <string>

#define RTLD_NOW 0x2
#define RTLD_LOCAL 0

inline void* dlopen(const char* path, int) {
    return reinterpret_cast<void*>(LoadLibraryA(path));
}
inline void* dlsym(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
inline int dlclose(void* handle) {
    return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : 1;
}
inline const char* dlerror() {
    static thread_local std::string text;
    text = "Windows error " + std::to_string(GetLastError());
    return text.c_str();
}

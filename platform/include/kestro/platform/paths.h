// Where things are: the host program, a loaded module, the current directory, the user.
#pragma once

#include <string>

namespace kestro::platform {

// The path separator of the platform's file names ('\\' on Windows, '/' elsewhere).
char PathSeparator();
// Full path of the executable of the host process (GetModuleFileNameA(NULL)).
std::string HostExecutablePath();
// Full path of the shared library that holds address (GetModuleFileNameA of our own module).
std::string ModulePathOf(const void* address);
// The short (8.3) form of a path where the platform has one; the path itself elsewhere.
std::string ShortPathOf(const std::string& path);
// The process's current directory.
std::string CurrentDirectory();
// The name of the logged-on user.
std::string UserName();
// Deletes a file, ignoring the outcome.
void DeleteFileQuietly(const std::string& path);
// Pauses the calling thread.
void SleepMilliseconds(unsigned milliseconds);

} // namespace kestro::platform

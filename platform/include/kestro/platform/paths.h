// Where things are: the host program, a loaded module, the current directory, the user.
#pragma once

#include <string>

namespace kestro::platform {

// The path separator of the platform's file names ('\\' on Windows, '/' elsewhere).
char PathSeparator();
// Whether the platform's file names ignore letter case (Windows), so that a path may be
// lower-cased without naming another file.
#if defined(_WIN32)
inline constexpr bool kFileNamesIgnoreCase = true;
#else
inline constexpr bool kFileNamesIgnoreCase = false;
#endif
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
// Whether something (a file or a folder, through any link) is at path.
bool PathExists(const std::string& path);
// Deletes a file, ignoring the outcome.
void DeleteFileQuietly(const std::string& path);
// Deletes the per-user virtualized copy of a file (Windows file virtualization keeps one under
// the user's VirtualStore for programs that wrote beside themselves without the right to), so
// that the file itself is read. Ignores the outcome. Does nothing where there is no such copy.
void RemoveVirtualizedCopy(const std::string& path);
// Pauses the calling thread.
void SleepMilliseconds(unsigned milliseconds);

} // namespace kestro::platform

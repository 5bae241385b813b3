// Windows file virtualization: a program without the right to write beside itself had its
// writes redirected to C:\Users\<user>\AppData\Local\VirtualStore\<path without its drive>,
// and reads of the file would then see that copy instead of the one an administrator placed.
#include "kestro/platform/paths.h"

#include <windows.h>

namespace kestro::platform {

void RemoveVirtualizedCopy(const std::string& path) {
    // Only a path that starts with a drive ("c:\") has a virtualized counterpart.
    if (path.size() <= 3 || path[1] != ':' || path[2] != '\\')
        return;
    const std::string user = UserName();
    if (user.empty())
        return;
    const std::string copy =
        path.substr(0, 3) + "Users\\" + user + "\\AppData\\Local\\VirtualStore\\" + path.substr(3);
    DeleteFileA(copy.c_str());
    // Give the file system a moment before the original is read.
    Sleep(10);
}

} // namespace kestro::platform

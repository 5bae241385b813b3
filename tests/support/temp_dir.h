// A fresh folder for a test, a benchmark or a fuzz run, removed with everything in it when the
// object goes. mkdtemp makes it, so it is new, ours and 0700 from the start: a caller that lets
// another user in (a server's account, nobody) opens it up itself, and one that takes rights away
// below it gives them back before the folder goes. Header only, so that each program compiles it
// with its own flags; on Windows mkdtemp is tests/windows/posix/posix_compat_win32.h's, forced
// into the test sources there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kestro::testing {

class TempDir {
  public:
    // <base>/<prefix>-XXXXXX. Path() is empty when it could not be made, with errno saying why.
    explicit TempDir(std::string_view prefix = "kestro",
                     const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / prefix).string() + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    // What cannot be removed stays: a folder left behind never fails the run that used it.
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Writes bytes (NULs included) to name inside the folder; returns its full path.
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path file = path_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file.string();
    }

  private:
    std::filesystem::path path_;
};

} // namespace kestro::testing

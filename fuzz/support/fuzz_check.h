// What the fuzz targets share: a check that holds in every build (assert vanishes under
// NDEBUG, and a finding must never depend on the build type) and a private scratch directory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "temp_dir.h"

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace kestro::fuzz {

// A directory of this process's own, on tmpfs where there is one: the store is SQLite and a
// disk's sync on every write would cost more than the rest of an execution. Removed at a normal
// exit, when the static folder is destroyed.
inline const std::filesystem::path& ScratchDir() {
    static const kestro::testing::TempDir dir("kestro-fuzz", [] {
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        return std::filesystem::is_directory(shm, ec) ? shm
                                                      : std::filesystem::temp_directory_path();
    }());
    static const bool made = [] {
        if (dir.Path().empty()) {
            std::perror("mkdtemp");
            std::abort();
        }
        return true;
    }();
    (void)made;
    return dir.Path();
}

// Points the per-user store at a fresh directory below the scratch directory.
inline void UseFreshStore() {
    const std::filesystem::path home = ScratchDir() / "home";
    std::filesystem::create_directories(home);
    setenv("KESTRO_HOME", home.c_str(), 1);
    // Never the developer's own desktop keyring.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
}

} // namespace kestro::fuzz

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
// exit; the name is kept in storage that outlives the static objects, which are gone by the time
// exit handlers registered during their construction run.
inline const std::filesystem::path& ScratchDir() {
    static char name[4096];
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec))
            base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "kestro-fuzz-XXXXXX").string();
        if (pattern.size() >= sizeof name || !mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        pattern.copy(name, pattern.size());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(name), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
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

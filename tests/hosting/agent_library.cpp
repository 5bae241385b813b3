#include "agent_library.h"

#include <cstdlib>
#include <system_error>

#include "temp_dir.h"

namespace kestro::hosting::testing {

namespace {

// Made during static initialisation, before any test can reach the registry.
struct HomeDirectory {
    kestro::testing::TempDir base{"kestro-hosting"};
    std::filesystem::path home = base.Path() / "home";
    HomeDirectory() {
        setenv("KESTRO_HOME", home.c_str(), 1);
        // Never the developer's own desktop keyring.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
    }
};

HomeDirectory g_home;

} // namespace

const std::filesystem::path& TestHome() {
    return g_home.home;
}

AgentLibrary::AgentLibrary(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        return;
    GetClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle_, "DllGetClassObject"));
    CanUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle_, "DllCanUnloadNow"));
    RegisterServer =
        reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllRegisterServer"));
    UnregisterServer =
        reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, "DllUnregisterServer"));
}

AgentLibrary::~AgentLibrary() {
    // Left loaded: objects of other tests may still use the shared instance, and a copy's code
    // must stay mapped for the sanitizers' reports.
}

std::string CopyOfAgentLibrary(const std::string& name) {
    // The agent finds libKestroCryptDH one directory up from itself ($ORIGIN/..), as installed,
    // so the copy goes one level down with the crypto library reachable above it.
    const std::filesystem::path dir = g_home.base.Path() / "agent";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::filesystem::create_symlink(KESTRO_CRYPT_LIBRARY, g_home.base.Path() / KESTRO_CRYPT_SONAME,
                                    ignored);
    std::filesystem::path copy = dir / name;
    std::filesystem::copy_file(KESTRO_AGENT_LIBRARY, copy,
                               std::filesystem::copy_options::overwrite_existing, ignored);
    return copy.string();
}

} // namespace kestro::hosting::testing

// The hosting tests' way of loading the agent, on Windows: LoadLibraryA and GetProcAddress. The
// per-user store is the Wine prefix's own registry, so there is no home directory to make; copies
// of the DLL go to a directory of this test process.
#include "agent_library.h"

#include <system_error>

namespace kestro::hosting::testing {

namespace {

struct ScratchDirectory {
    std::filesystem::path base;
    ScratchDirectory() {
        base = std::filesystem::temp_directory_path() /
               ("kestro-hosting-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(base);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
};

ScratchDirectory g_scratch;

} // namespace

const std::filesystem::path& TestHome() {
    return g_scratch.base;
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

// Left loaded, as in the native harness: objects of other tests may still use it.
AgentLibrary::~AgentLibrary() {}

std::string CopyOfAgentLibrary(const std::string& name) {
    std::filesystem::path copy = g_scratch.base / name;
    std::error_code ignored;
    std::filesystem::copy_file(KESTRO_AGENT_LIBRARY, copy,
                               std::filesystem::copy_options::overwrite_existing, ignored);
    return copy.string();
}

} // namespace kestro::hosting::testing

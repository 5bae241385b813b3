// libKestroAgent loaded the way a host loads it: dlopen and its exports by name. Each test
// process gets one fresh per-user store (KESTRO_HOME in a temporary directory), set before the
// library or the registry is first touched.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "kestro/hosting/exports.h"

namespace kestro::hosting::testing {

// The temporary per-user directory of this test process.
const std::filesystem::path& TestHome();

class AgentLibrary {
  public:
    // Loads the built library, or a copy of it: a copy is a separate instance with its own
    // factory, lock count and type-information cache.
    explicit AgentLibrary(const std::string& path = KESTRO_AGENT_LIBRARY);
    ~AgentLibrary();
    AgentLibrary(const AgentLibrary&) = delete;
    AgentLibrary& operator=(const AgentLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& path() const { return path_; }

    DllGetClassObjectFunction GetClassObject = nullptr;
    DllCanUnloadNowFunction CanUnloadNow = nullptr;
    DllRegisterServerFunction RegisterServer = nullptr;
    DllRegisterServerFunction UnregisterServer = nullptr;

  private:
    std::string path_;
    void* handle_ = nullptr;
};

// A private copy of the built library in the test's temporary directory.
std::string CopyOfAgentLibrary(const std::string& name);

} // namespace kestro::hosting::testing

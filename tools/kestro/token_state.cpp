#include "token_state.h"

#include "kestro/platform/registry.h"

namespace kestro::cli {

namespace {

bool Present(platform::RegistryKey key, const char* name) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // With a null buffer the query reports just the size. A value that exists but holds no bytes
    // counts as absent.
    return platform::RegistryQueryValue(key, name, &type, nullptr, &size) ==
               platform::kErrorSuccess &&
           size > 0;
}

} // namespace

StoreState ReadStoreState() {
    StoreState state;
    platform::RegistryKey key = nullptr;
    if (platform::RegistryOpen(platform::RegistryRootKey(platform::RegistryRoot::CurrentUser),
                               "Software\\Kestro", &key) != platform::kErrorSuccess)
        return state;
    state.sharedKey = Present(key, "SharedKey");
    state.envInfo = Present(key, "EnvInfo");
    state.vmData = Present(key, "VMData");
    platform::RegistryClose(key);
    return state;
}

std::string StoreState::Name() const {
    if (!sharedKey && !envInfo && !vmData)
        return "empty";
    if (!envInfo)
        return "incomplete";
    if (Reregistered())
        return "re-registered";
    if (sharedKey)
        return "registered";
    if (vmData)
        return "protected";
    return "incomplete";
}

std::string StoreState::Hint() const {
    const std::string name = Name();
    if (name == "empty")
        return "the token is not registered: run kestro register --id ID";
    if (name == "registered")
        return "the token is registered but not sealed: run kestro set-pin";
    if (name == "re-registered")
        return "the token was registered again after it was sealed, and the server accepts only "
               "the new registration's passcodes: run kestro set-pin to seal the new registration";
    if (name == "incomplete")
        return "the token store is incomplete: register the token again (kestro register)";
    return {};
}

} // namespace kestro::cli

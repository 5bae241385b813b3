#include "kestro/hosting/server_registration.h"

#include "kestro/hosting/registrar.h"
#include "kestro/hosting/registry_tree.h"
#include "kestro/hosting/type_library_registration.h"
#include "kestro/platform/paths.h"

namespace kestro::hosting {

namespace {

// Any object of the library identifies the file it was loaded from.
const char g_moduleAnchor = 0;

struct ClassRegistry {
    std::unique_ptr<RegistryTree> tree = OpenRegistryTree(platform::RegistryRoot::ClassesRoot);
    TreeForRoot Trees() {
        return [this](ScriptRoot root) {
            return root == ScriptRoot::ClassesRoot ? tree.get() : nullptr;
        };
    }
};

Substitutions ModuleSubstitution(const std::string& fullPath) {
    return {{"MODULE", platform::ShortPathOf(fullPath)}};
}

} // namespace

std::string OwnLibraryPath() {
    return platform::ModulePathOf(&g_moduleAnchor);
}

HRESULT RegisterServer() {
    const std::string path = OwnLibraryPath();
    if (path.empty())
        return kFileNotFound;
    ClassRegistry registry;
    HRESULT hr = RunRegistrationScript(RegistrationScriptText(), ModuleSubstitution(path), true,
                                       registry.Trees());
    if (FAILED(hr))
        return hr;
    // The type description is compiled into this very file, so it always loads from path.
    return RegisterTypeLibrary(*registry.tree, path, HelpDirectoryOf(path));
}

void UnregisterServer() {
    const std::string path = OwnLibraryPath();
    ClassRegistry registry;
    RunRegistrationScript(RegistrationScriptText(), ModuleSubstitution(path), false,
                          registry.Trees());
    UnregisterTypeLibrary(*registry.tree);
}

} // namespace kestro::hosting

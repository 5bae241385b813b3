/*
 * Writes and removes the registry entries that tie the type library and its interfaces to a
 * library file. Small helpers build the key paths, registration turns them into a list of entries
 * and writes these in order, and unregistration deletes whole subtrees. Both work through the
 * caller's RegistryTree, so the paths are relative to its root. The path entry written here is the
 * one the type-information cache reads back through TypeLibPathKey.
 */
#include "kestro/hosting/type_library_registration.h"

#include <vector>

#include "kestro/agent/identifiers.h"
#include "kestro/hosting/type_description.h"

namespace kestro::hosting {

namespace {

// The automation marshaller that dual, oleautomation interfaces are registered with.
constexpr const char kAutomationMarshaller[] = "{00020424-0000-0000-C000-000000000046}";

std::string LibraryKey() {
    return std::string("TypeLib\\") + agent::kLibidText;
}

// The interfaces the library describes: each gets the entries RegisterTypeLib makes for a dual
// interface.
struct DescribedInterface {
    const char* iid;
    const char* name;
};
// Registering and unregistering both walk this table, so a new row takes part in both.
constexpr DescribedInterface kInterfaces[] = {
    {agent::kIidIOTPLibText, kInterfaceName},
    {agent::kIidIOTPLib2Text, kInterface2Name},
};

std::string InterfaceKey(const DescribedInterface& described) {
    return std::string("Interface\\") + described.iid;
}

} // namespace

std::string TypeLibVersionKey() {
    return LibraryKey() + "\\" + std::to_string(kLibraryMajor) + "." +
           std::to_string(kLibraryMinor);
}

// The "0" level is the locale in the registry's TypeLib layout, meaning language neutral.
std::string TypeLibPathKey() {
    return TypeLibVersionKey() + "\\0\\" + kTypeLibPlatform;
}

// Keeps the separator: "C:\apps\x.dll" gives "C:\apps\", and a bare "x.dll" gives an empty string.
std::string HelpDirectoryOf(const std::string& path) {
    std::size_t last = path.find_last_of("\\/:");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

HRESULT RegisterTypeLibrary(RegistryTree& tree, const std::string& libraryPath,
                            const std::string& helpDirectory) {
    if (libraryPath.empty())
        return E_INVALIDARG;
    const std::string version = TypeLibVersionKey();
    struct Entry {
        std::string key;
        const char* name;
        std::string text;
    };
    std::vector<Entry> entries = {
        {version, "", kLibraryHelpString},
        {TypeLibPathKey(), "", libraryPath},
        {version + "\\FLAGS", "", "0"},
        {version + "\\HELPDIR", "", helpDirectory},
    };
    for (const auto& described : kInterfaces) {
        const std::string interfaceKey = InterfaceKey(described);
        entries.push_back({interfaceKey, "", described.name});
        entries.push_back({interfaceKey + "\\ProxyStubClsid", "", kAutomationMarshaller});
        entries.push_back({interfaceKey + "\\ProxyStubClsid32", "", kAutomationMarshaller});
        entries.push_back({interfaceKey + "\\TypeLib", "", agent::kLibidText});
        // An entry holds one value, so the TypeLib key is listed twice: once for its default
        // value, once for Version. This relies on CreateKey accepting a key that already exists.
        entries.push_back({interfaceKey + "\\TypeLib", "Version", "1.0"});
    }
    // The key is created first because SetString only opens it. A failure stops the loop and
    // leaves the earlier entries in place.
    for (const auto& entry : entries) {
        if (tree.CreateKey(entry.key) != platform::kErrorSuccess)
            return TYPE_E_REGISTRYACCESS;
        if (tree.SetString(entry.key, entry.name, entry.text) != platform::kErrorSuccess)
            return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}

// Best effort: a failed delete is ignored and the remaining steps still run.
void UnregisterTypeLibrary(RegistryTree& tree) {
    // An interface key is only ours to remove while it names this library.
    for (const auto& described : kInterfaces) {
        std::string owner;
        if (tree.GetString(InterfaceKey(described) + "\\TypeLib", "", owner) ==
                platform::kErrorSuccess &&
            owner == agent::kLibidText)
            tree.DeleteTree(InterfaceKey(described));
    }
    tree.DeleteTree(TypeLibVersionKey());
    // Other registered versions are subkeys of the library key too, so it goes only once none are
    // left.
    std::uint32_t left = 0;
    if (tree.CountSubkeys(LibraryKey(), left) == platform::kErrorSuccess && left == 0)
        tree.DeleteKey(LibraryKey());
}

} // namespace kestro::hosting

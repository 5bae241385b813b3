/*
 * Reads, writes, dumps and deletes keys under ClassesRoot for the hosting tests. Each helper opens
 * the key by its full path and closes it again, so no handle passes between calls. Dumping and
 * deleting walk the tree recursively, taking the list of subkeys before going down. Failures are
 * not reported as errors: a read gives "<absent>" or false, and a write or delete simply returns.
 */
#include "class_registry.h"

#include <vector>

#include "kestro/platform/registry.h"

namespace kestro::hosting::testing {

using namespace kestro::platform;

namespace {

RegistryKey Root() {
    return RegistryRootKey(RegistryRoot::ClassesRoot);
}

std::vector<std::string> Subkeys(RegistryKey key) {
    std::vector<std::string> names;
    char name[256];
    // Enumeration ends at the first index that fails, so a key without subkeys gives an empty
    // list.
    for (std::uint32_t i = 0; RegistryEnumKey(key, i, name, sizeof name) == kErrorSuccess; ++i)
        names.emplace_back(name);
    return names;
}

void Dump(const std::string& path, std::string& out) {
    RegistryKey key = nullptr;
    if (RegistryOpen(Root(), path.c_str(), &key) != kErrorSuccess)
        return;
    out += path + " = " + ClassValue(path) + "\n";
    for (const char* name : {"ThreadingModel", "Version"})
        if (ClassValue(path, name) != "<absent>")
            out += path + " [" + name + "] = " + ClassValue(path, name) + "\n";
    // The names are copied and the handle closed before recursing, so open handles do not pile up
    // with depth.
    std::vector<std::string> children = Subkeys(key);
    RegistryClose(key);
    for (const auto& child : children)
        Dump(path + "\\" + child, out);
}

} // namespace

std::string ClassValue(const std::string& path, const char* name) {
    RegistryKey key = nullptr;
    if (RegistryOpen(Root(), path.c_str(), &key) != kErrorSuccess)
        return "<absent>";
    unsigned char data[4096];
    std::uint32_t size = sizeof data;
    std::uint32_t type = 0;
    long rc = RegistryQueryValue(key, name, &type, data, &size);
    RegistryClose(key);
    // A value of another type counts as absent, just like a missing one.
    if (rc != kErrorSuccess || type != kRegSz)
        return "<absent>";
    std::string text(reinterpret_cast<const char*>(data), size);
    // The stored size may include the terminator, which must not end up in the text.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

bool ClassKeyExists(const std::string& path) {
    RegistryKey key = nullptr;
    if (RegistryOpen(Root(), path.c_str(), &key) != kErrorSuccess)
        return false;
    RegistryClose(key);
    return true;
}

std::string DumpClassKey(const std::string& path) {
    std::string out;
    Dump(path, out);
    return out;
}

void SetClassValue(const std::string& path, const char* name, const std::string& text) {
    RegistryKey key = nullptr;
    if (RegistryCreate(Root(), path.c_str(), &key) != kErrorSuccess)
        return;
    // The size includes the terminator: "abc" is written as 4 bytes.
    RegistrySetValue(key, name, kRegSz, reinterpret_cast<const unsigned char*>(text.c_str()),
                     static_cast<std::uint32_t>(text.size() + 1));
    RegistryClose(key);
}

void DeleteClassTree(const std::string& path) {
    RegistryKey key = nullptr;
    if (RegistryOpen(Root(), path.c_str(), &key) != kErrorSuccess)
        return;
    // Children are listed before any is deleted, since deleting while enumerating would shift the
    // indices. They go first because the parent is deleted as a single key.
    std::vector<std::string> children = Subkeys(key);
    RegistryClose(key);
    for (const auto& child : children)
        DeleteClassTree(path + "\\" + child);
    RegistryDeleteKey(Root(), path.c_str());
}

} // namespace kestro::hosting::testing

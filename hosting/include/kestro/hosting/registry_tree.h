// One registry root as the registrar sees it: keys by their backslash path below the root.
// Results are Windows error numbers (0 is success), as in kestro/platform/registry.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestro/platform/registry.h"

namespace kestro::hosting {

class RegistryTree {
  public:
    virtual ~RegistryTree() = default;
    // Creates the key and every missing level above it (opening what exists).
    virtual long CreateKey(const std::string& path) = 0;
    virtual bool KeyExists(const std::string& path) = 0;
    // Deletes the key with everything below it; an absent key is no error.
    virtual long DeleteTree(const std::string& path) = 0;
    // Deletes a key that has no subkeys.
    virtual long DeleteKey(const std::string& path) = 0;
    virtual long CountSubkeys(const std::string& path, std::uint32_t& count) = 0;
    // Values of an existing key; an empty name is the key's default value.
    virtual long SetString(const std::string& path, const std::string& name,
                           const std::string& text) = 0;
    virtual long SetDword(const std::string& path, const std::string& name,
                          std::uint32_t number) = 0;
    // Reads a REG_SZ value (without its terminator); kErrorFileNotFound when absent.
    virtual long GetString(const std::string& path, const std::string& name, std::string& text) = 0;
    virtual long DeleteValue(const std::string& path, const std::string& name) = 0;
};

// The tree of a real registry root, through the platform's registry.
std::unique_ptr<RegistryTree> OpenRegistryTree(platform::RegistryRoot root);

} // namespace kestro::hosting

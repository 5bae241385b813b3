// The registry seam over advapi32's ANSI functions. Handles are the registry's own HKEYs, so a
// root key is the predefined key itself and closing it is harmless.
#include "kestro/platform/registry.h"

#include <windows.h>

namespace kestro::platform {
namespace {

HKEY Native(RegistryKey key) {
    return reinterpret_cast<HKEY>(key);
}
RegistryKey Wrap(HKEY key) {
    return reinterpret_cast<RegistryKey>(key);
}

// What RegOpenKeyA and RegCreateKeyA ask for: every right the caller holds, so reading keys
// of HKEY_CLASSES_ROOT works without the rights to change them.
constexpr REGSAM kAccess = MAXIMUM_ALLOWED;

} // namespace

RegistryKey RegistryRootKey(RegistryRoot root) {
    return Wrap(root == RegistryRoot::ClassesRoot ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER);
}

long RegistryOpen(RegistryKey parent, const char* subkey, RegistryKey* out) {
    if (!out)
        return kErrorInvalidParameter;
    *out = nullptr;
    HKEY opened = nullptr;
    const LSTATUS rc = RegOpenKeyExA(Native(parent), subkey ? subkey : "", 0, kAccess, &opened);
    if (rc == ERROR_SUCCESS)
        *out = Wrap(opened);
    return rc;
}

long RegistryCreate(RegistryKey parent, const char* subkey, RegistryKey* out) {
    if (!out)
        return kErrorInvalidParameter;
    *out = nullptr;
    HKEY created = nullptr;
    const LSTATUS rc =
        RegCreateKeyExA(Native(parent), subkey ? subkey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        kAccess, nullptr, &created, nullptr);
    if (rc == ERROR_SUCCESS)
        *out = Wrap(created);
    return rc;
}

void RegistryClose(RegistryKey key) {
    if (key && key != RegistryRootKey(RegistryRoot::CurrentUser) &&
        key != RegistryRootKey(RegistryRoot::ClassesRoot))
        RegCloseKey(Native(key));
}

long RegistryQueryValue(RegistryKey key, const char* name, std::uint32_t* type, unsigned char* data,
                        std::uint32_t* size) {
    if (!size && data)
        return kErrorInvalidParameter;
    DWORD valueType = REG_NONE;
    DWORD length = size ? *size : 0;
    const LSTATUS rc =
        RegQueryValueExA(Native(key), name, nullptr, &valueType, data, size ? &length : nullptr);
    if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA))
        *type = valueType;
    if (size && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA))
        *size = length;
    return rc;
}

long RegistryQueryValues(RegistryKey parent, const char* subkey, RegistryValueQuery* queries,
                         std::uint32_t count) {
    if (!queries && count)
        return kErrorInvalidParameter;
    for (std::uint32_t i = 0; i < count; ++i) {
        queries[i].type = kRegNone;
        queries[i].result = kErrorFileNotFound;
    }
    RegistryKey key = nullptr;
    const long rc = RegistryOpen(parent, subkey, &key);
    if (rc != kErrorSuccess)
        return rc;
    // The registry reads each value as it stands when asked; there is no one state to read from.
    for (std::uint32_t i = 0; i < count; ++i) {
        RegistryValueQuery& q = queries[i];
        q.result = RegistryQueryValue(key, q.name, &q.type, q.data, &q.size);
    }
    RegistryClose(key);
    return kErrorSuccess;
}

long RegistrySetValue(RegistryKey key, const char* name, std::uint32_t type,
                      const unsigned char* data, std::uint32_t size) {
    if (!data && size > 0)
        return kErrorInvalidParameter;
    return RegSetValueExA(Native(key), name, 0, type, data, size);
}

long RegistryDeleteValue(RegistryKey key, const char* name) {
    return RegDeleteValueA(Native(key), name);
}

long RegistryDeleteKey(RegistryKey parent, const char* subkey) {
    // An empty name would delete parent itself, which is not what this asks for.
    if (!subkey || !*subkey)
        return kErrorInvalidParameter;
    return RegDeleteKeyA(Native(parent), subkey);
}

long RegistryEnumKey(RegistryKey key, std::uint32_t index, char* name, std::uint32_t capacity) {
    if (!name || capacity == 0)
        return kErrorMoreData;
    DWORD length = capacity;
    return RegEnumKeyExA(Native(key), index, name, &length, nullptr, nullptr, nullptr, nullptr);
}

long RegistryQueryInfo(RegistryKey key, std::uint32_t* subkeys, std::uint32_t* values) {
    DWORD keyCount = 0;
    DWORD valueCount = 0;
    const LSTATUS rc = RegQueryInfoKeyA(Native(key), nullptr, nullptr, nullptr, &keyCount, nullptr,
                                        nullptr, &valueCount, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) {
        if (subkeys)
            *subkeys = keyCount;
        if (values)
            *values = valueCount;
    }
    return rc;
}

} // namespace kestro::platform

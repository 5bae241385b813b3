#include "kestro/hosting/type_info_cache.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "kestro/hosting/registry_tree.h"
#include "kestro/hosting/type_description.h"
#include "kestro/hosting/type_library_registration.h"

namespace kestro::hosting {

namespace {

std::mutex g_cacheLock;
ITypeInfo* g_cached = nullptr;

// The counterpart of LoadRegTypeLib: the library is found through its registered path. The
// description itself is compiled in, so the entry only has to be there and name an existing file.
HRESULT LoadRegisteredTypeInfo(ITypeInfo** out) {
    auto tree = OpenRegistryTree(platform::RegistryRoot::ClassesRoot);
    std::string path;
    if (tree->GetString(TypeLibPathKey(), "", path) != platform::kErrorSuccess || path.empty())
        return TYPE_E_LIBNOTREGISTERED;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return TYPE_E_CANTLOADLIBRARY;
    *out = IOTPLibTypeInfo();
    (*out)->AddRef();
    return S_OK;
}

} // namespace

HRESULT LoadIOTPLibTypeInfo(ITypeInfo** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (!g_cached) {
        HRESULT hr = LoadRegisteredTypeInfo(&g_cached);
        if (FAILED(hr))
            return hr;
    }
    g_cached->AddRef();
    *out = g_cached;
    return S_OK;
}

void ReleaseTypeInfoCache() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (g_cached) {
        g_cached->Release();
        g_cached = nullptr;
    }
}

} // namespace kestro::hosting

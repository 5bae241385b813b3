#include "kestro/hosting/type_info_cache.h"

#include <mutex>

#include "kestro/agent/identifiers.h"
#include "kestro/hosting/registry_tree.h"
#include "kestro/hosting/type_description.h"
#include "kestro/hosting/type_library_registration.h"
#include "kestro/platform/paths.h"

namespace kestro::hosting {

namespace {

std::mutex g_cacheLock;
ITypeInfo* g_cached[2] = {nullptr, nullptr}; // IOTPLib, IOTPLib2

// The counterpart of LoadRegTypeLib: the library is found through its registered path. The
// description itself is compiled in, so the entry only has to be there and name an existing file.
HRESULT LoadRegisteredTypeInfo(ITypeInfo* described, ITypeInfo** out) {
    auto tree = OpenRegistryTree(platform::RegistryRoot::ClassesRoot);
    std::string path;
    if (tree->GetString(TypeLibPathKey(), "", path) != platform::kErrorSuccess || path.empty())
        return TYPE_E_LIBNOTREGISTERED;
    if (!platform::PathExists(path))
        return TYPE_E_CANTLOADLIBRARY;
    *out = described;
    (*out)->AddRef();
    return S_OK;
}

} // namespace

HRESULT LoadTypeInfo(REFIID iid, ITypeInfo** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    int slot;
    ITypeInfo* described;
    if (IsEqualIID(iid, agent::kIidIOTPLib)) {
        slot = 0;
        described = IOTPLibTypeInfo();
    } else if (IsEqualIID(iid, agent::kIidIOTPLib2)) {
        slot = 1;
        described = IOTPLib2TypeInfo();
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (!g_cached[slot]) {
        HRESULT hr = LoadRegisteredTypeInfo(described, &g_cached[slot]);
        if (FAILED(hr))
            return hr;
    }
    g_cached[slot]->AddRef();
    *out = g_cached[slot];
    return S_OK;
}

void ReleaseTypeInfoCache() {
    std::lock_guard<std::mutex> lock(g_cacheLock);
    for (auto& cached : g_cached) {
        if (cached) {
            cached->Release();
            cached = nullptr;
        }
    }
}

} // namespace kestro::hosting

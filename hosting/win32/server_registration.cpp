// Self-registration of KestroAgent.dll: the registration script carried as the REGISTRY resource
// 102, replayed by the registrar with %MODULE% = the DLL's short path, then the type library
// (TYPELIB resource 1, or a .tlb beside the DLL) registered with RegisterTypeLib.
#include "kestro/hosting/server_registration.h"

#include <string>

#include "kestro/hosting/registrar.h"
#include "kestro/hosting/registry_tree.h"
#include "kestro/platform/codepage.h"
#include "kestro/platform/paths.h"

namespace kestro::hosting {
namespace {

constexpr WORD kRegistrationScriptId = 102;

// Any object of the DLL identifies the module it was loaded from.
const char g_moduleAnchor = 0;

// Looks the module up by an address inside it, since a lookup with no name would give the host
// program instead. The reference count is left alone, so the handle must not be freed. Null on
// failure.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       &g_moduleAnchor, &module);
    return module;
}

// HRESULT_FROM_WIN32(0) is S_OK, which would turn a failure with no recorded error into success;
// E_FAIL stands in for that case. Error 2 becomes 0x80070002.
HRESULT LastError() {
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// Copying unit by unit is enough because wchar_t is 16 bits on Windows, so surrogate pairs carry
// over unchanged.
std::wstring Widen(const std::string& ansi) {
    const std::u16string wide = platform::AnsiToWide(ansi);
    return std::wstring(wide.begin(), wide.end());
}

struct ClassRegistry {
    std::unique_ptr<RegistryTree> tree = OpenRegistryTree(platform::RegistryRoot::ClassesRoot);
    // The returned function holds a pointer to this object, which must stay in place and outlive
    // it. Roots other than ClassesRoot get null.
    TreeForRoot Trees() {
        return [this](ScriptRoot root) {
            return root == ScriptRoot::ClassesRoot ? tree.get() : nullptr;
        };
    }
};

Substitutions ModuleSubstitution(const std::string& fullPath) {
    return {{"MODULE", platform::ShortPathOf(fullPath)}};
}

// The path up to and including its last '\\', '/' or ':'.
std::string HelpDirectoryOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The type library from the DLL's own TYPELIB resource, else from the .tlb of the same name.
HRESULT LoadOwnTypeLibrary(const std::string& dllPath, ITypeLib** library,
                           std::string* loadedFrom) {
    HRESULT hr = LoadTypeLib(Widen(dllPath).c_str(), library);
    if (SUCCEEDED(hr)) {
        *loadedFrom = dllPath;
        return hr;
    }
    // The last extension is swapped: "KestroAgent.dll" becomes "KestroAgent.tlb". A name without a
    // dot just gains ".tlb".
    const std::size_t dot = dllPath.rfind('.');
    const std::string tlbPath =
        (dot == std::string::npos ? dllPath : dllPath.substr(0, dot)) + ".tlb";
    hr = LoadTypeLib(Widen(tlbPath).c_str(), library);
    if (SUCCEEDED(hr))
        *loadedFrom = tlbPath;
    // When both attempts fail, the caller sees the error of the .tlb attempt, and loadedFrom is
    // unchanged. On success the caller owns a reference to the library.
    return hr;
}

} // namespace

// Each step runs only if the one before succeeded, so any failure ends in an empty view. The
// length comes from SizeofResource because resource data need not end in a null. The text belongs
// to the loaded module and is not freed.
std::string_view RegistrationScriptText() {
    HMODULE module = OwnModule();
    HRSRC found = module
                      ? FindResourceA(module, MAKEINTRESOURCEA(kRegistrationScriptId), "REGISTRY")
                      : nullptr;
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* text = loaded ? LockResource(loaded) : nullptr;
    if (!text)
        return {};
    return {static_cast<const char*>(text), SizeofResource(module, found)};
}

std::string OwnLibraryPath() {
    return platform::ModulePathOf(&g_moduleAnchor);
}

HRESULT RegisterServer() {
    // Clears any code left by earlier calls, so that LastError below cannot report an unrelated
    // one.
    SetLastError(0);
    const std::string path = OwnLibraryPath();
    if (path.empty())
        return LastError();
    SetLastError(0);
    const std::string_view script = RegistrationScriptText();
    if (script.empty())
        return LastError();
    ClassRegistry registry;
    HRESULT hr = RunRegistrationScript(script, ModuleSubstitution(path), true, registry.Trees());
    if (FAILED(hr))
        return hr;

    ITypeLib* library = nullptr;
    std::string loadedFrom;
    hr = LoadOwnTypeLibrary(path, &library, &loadedFrom);
    if (FAILED(hr))
        return hr;
    // RegisterTypeLib takes writable strings, hence named local buffers that live through the
    // call. Both come from the file that actually loaded, which may be the .tlb.
    std::wstring wideFrom = Widen(loadedFrom);
    std::wstring helpDirectory = Widen(HelpDirectoryOf(loadedFrom));
    hr = RegisterTypeLib(library, wideFrom.data(), helpDirectory.data());
    library->Release();
    return hr;
}

// Best effort, with no result to report: a missing or failing script does not keep the type
// library from being unregistered.
void UnregisterServer() {
    const std::string path = OwnLibraryPath();
    const std::string_view script = RegistrationScriptText();
    if (!script.empty()) {
        ClassRegistry registry;
        RunRegistrationScript(script, ModuleSubstitution(path), false, registry.Trees());
    }

    ITypeLib* library = nullptr;
    std::string loadedFrom;
    // The id and version to unregister are read from the library itself, so without it there is
    // nothing more to do.
    if (path.empty() || FAILED(LoadOwnTypeLibrary(path, &library, &loadedFrom)))
        return;
    TLIBATTR* attributes = nullptr;
    if (SUCCEEDED(library->GetLibAttr(&attributes))) {
        using UnRegisterFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
        // Found at run time, so if the function is absent only this step is skipped.
        // GetModuleHandleA adds no reference, so there is none to give back.
        HMODULE oleaut = GetModuleHandleA("oleaut32.dll");
        auto* unregister = oleaut ? reinterpret_cast<UnRegisterFunction>(reinterpret_cast<void*>(
                                        GetProcAddress(oleaut, "UnRegisterTypeLib")))
                                  : nullptr;
        if (unregister)
            unregister(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                       attributes->lcid, attributes->syskind);
        // The attributes belong to the library and must be returned before it is released.
        library->ReleaseTLibAttr(attributes);
    }
    library->Release();
}

} // namespace kestro::hosting

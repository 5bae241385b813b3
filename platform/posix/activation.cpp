#include "kestro/platform/activation.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <cstdio>
#include <mutex>
#include <vector>

#include "kestro/platform/registry.h"
#include "kestro/platform/registry_group.h"
#include "kestro/platform/store_fault.h"
#include "trusted_path.h"

namespace kestro::platform {

namespace {

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT (*)();

// ProgIDs pointing at each other through CurVer end here rather than loop.
constexpr int kMaxCurVerHops = 8;

thread_local std::string t_lastError;

HRESULT Fail(HRESULT hr, std::string message) {
    t_lastError = std::move(message);
    return hr;
}

// The registry error of the last class lookup on this thread that failed for a reason other
// than the entry being absent: the store itself could not be read.
thread_local long t_storeError = kErrorSuccess;

bool Absent(long rc) {
    return rc == kErrorSuccess || rc == kErrorFileNotFound || rc == kErrorKeyDeleted ||
           rc == kErrorMoreData;
}

// Reads a key's REG_SZ value below ClassesRoot; false when the key or value is missing, is not a
// string or is empty, or when the store cannot be read (t_storeError says so then).
bool ReadClassString(const std::string& path, const char* name, std::string& out) {
    out.clear();
    RegistryKey key = nullptr;
    const long opened =
        RegistryOpen(RegistryRootKey(RegistryRoot::ClassesRoot), path.c_str(), &key);
    if (opened != kErrorSuccess) {
        if (!Absent(opened))
            t_storeError = opened;
        return false;
    }
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    long rc = RegistryQueryValue(key, name, &type, nullptr, &size);
    std::vector<unsigned char> data;
    if (rc == kErrorSuccess && type == kRegSz) {
        data.resize(size);
        rc = RegistryQueryValue(key, name, &type, data.data(), &size);
    }
    RegistryClose(key);
    if (!Absent(rc))
        t_storeError = rc;
    if (rc != kErrorSuccess || type != kRegSz)
        return false;
    data.resize(size);
    std::size_t length = 0;
    while (length < data.size() && data[length] != 0)
        ++length;
    out.assign(reinterpret_cast<const char*>(data.data()), length);
    return !out.empty();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct LoadedLibrary {
    std::string path;
    void* handle;
    GetClassObjectFunction getClassObject;
    CanUnloadNowFunction canUnloadNow;
};

// Libraries stay loaded until FreeUnusedLibraries finds them idle, as with COM.
std::mutex g_librariesLock;
std::vector<LoadedLibrary> g_libraries;

// The failure for a class lookup that met a store it could not read, with the store's words.
HRESULT StoreFailure(const std::string& what) {
    const StoreFault fault = LastStoreFault();
    std::string message = "the class registry cannot be read to find " + what;
    if (fault.kind != StoreFaultKind::None)
        message +=
            ": " + std::string(StoreFaultName(fault.kind)) + ": " + fault.path + " " + fault.detail;
    return Fail(REGDB_E_READREGDB, message);
}

HRESULT LoadServer(const std::string& registered, GetClassObjectFunction& out) {
    std::lock_guard<std::mutex> lock(g_librariesLock);
    for (const auto& library : g_libraries)
        if (library.path == registered) {
            out = library.getClassObject;
            return S_OK;
        }
    if (access(registered.c_str(), F_OK) != 0)
        return Fail(CO_E_DLLNOTFOUND, "the class's library " + registered + " does not exist");
    std::string why;
    const std::string path = TrustedLibraryPath(registered, why);
    if (path.empty())
        return Fail(E_ACCESSDENIED, why);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return Fail(CO_E_ERRORINDLL,
                    "the class's library does not load: " + std::string(why ? why : path));
    }
    auto getClassObject =
        reinterpret_cast<GetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow"));
    if (!getClassObject) {
        dlclose(handle);
        return Fail(CO_E_ERRORINDLL, path + " exports no DllGetClassObject");
    }
    g_libraries.push_back({registered, handle, getClassObject, canUnloadNow});
    out = getClassObject;
    return S_OK;
}

} // namespace

std::string TrustedLibraryPath(const std::string& path, std::string& why) {
    why.clear();
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) {
        why = "the library " + path + " cannot be found: " + std::strerror(errno);
        return {};
    }
    posix::PathProblem problem;
    if (!posix::FileIsTrusted(resolved, &problem)) {
        why = "refusing to load " + std::string(resolved) + ": " + problem.path + " " +
              problem.reason;
        if (problem.hasStat)
            why += " (" + posix::ModeAndOwner(problem.st) + ")";
        why += ", so another user could have put code there";
        return {};
    }
    // The crypto library the agent loads by its soname from its own folder or the one above it
    // (its RUNPATH) passes the same test. Both folders are levels of the agent's own canonical
    // path, checked above; what is left is the file the name resolves to.
    const std::string folder = std::string(resolved).substr(0, std::string(resolved).rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    for (const std::string& dir : {folder, parent}) {
        const std::string beside = dir + "/libKestroCryptDH.so.1";
        struct stat st {};
        if (lstat(beside.c_str(), &st) != 0)
            continue;
        char target[PATH_MAX];
        if (!realpath(beside.c_str(), target)) {
            why = "refusing to load " + std::string(resolved) + ": the crypto library " + beside +
                  " it loads cannot be followed: " + std::strerror(errno);
            return {};
        }
        if (!posix::FileIsTrusted(target, &problem)) {
            why = "refusing to load " + std::string(resolved) + ": the crypto library " + beside +
                  " it loads: " + problem.path + " " + problem.reason;
            if (problem.hasStat)
                why += " (" + posix::ModeAndOwner(problem.st) + ")";
            return {};
        }
    }
    return resolved;
}

std::string GuidToText(const GUID& g) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromText(std::string_view text, GUID& out) {
    // Positions of the 32 hex digits in "{8-4-4-4-12}".
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    unsigned char bytes[16];
    std::size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
        // Only the four separators checked above are stepped over: a '-' anywhere else would
        // shift the reading one place on and, repeated, past the closing brace.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24)
            ++pos;
        int hi = HexDigit(text[pos]);
        int lo = HexDigit(text[pos + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        pos += 2;
    }
    out.Data1 =
        static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    out.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        out.Data4[i] = bytes[8 + i];
    return true;
}

HRESULT ClassIdFromProgId(const char* progId, CLSID& out) {
    out = IID_NULL;
    if (!progId || !*progId || std::string_view(progId).find('\\') != std::string_view::npos)
        return Fail(REGDB_E_CLASSNOTREG, "not a ProgID");
    // One look at the class registry: every entry read from one state of it.
    RegistryGroup group(false);
    t_storeError = group.status();
    std::string name = progId;
    std::string next;
    for (int hop = 0;
         hop < kMaxCurVerHops && t_storeError == kErrorSuccess &&
         ReadClassString(name + "\\CurVer", nullptr, next) && next.find('\\') == std::string::npos;
         ++hop)
        name = next;
    // The versioned ProgID names the class; the original one is the fallback.
    std::string text;
    const bool found = t_storeError == kErrorSuccess &&
                       (ReadClassString(name + "\\CLSID", nullptr, text) ||
                        (t_storeError == kErrorSuccess &&
                         ReadClassString(std::string(progId) + "\\CLSID", nullptr, text)));
    if (t_storeError != kErrorSuccess)
        return StoreFailure(progId);
    if (!found)
        return Fail(REGDB_E_CLASSNOTREG,
                    std::string("the class ") + progId + " is not registered (no CLSID)");
    if (!GuidFromText(text, out))
        return Fail(REGDB_E_CLASSNOTREG,
                    std::string("the CLSID of ") + progId + " is not a class id: " + text);
    t_lastError.clear();
    return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (!out)
        return Fail(E_POINTER, "no place for the result");
    *out = nullptr;
    const std::string classKey = "CLSID\\" + GuidToText(clsid);
    std::string path;
    t_storeError = kErrorSuccess;
    if (!ReadClassString(classKey + "\\InprocServer32", nullptr, path) &&
        t_storeError != kErrorSuccess)
        return StoreFailure(GuidToText(clsid));
    if (path.empty())
        return Fail(REGDB_E_CLASSNOTREG,
                    "the class " + GuidToText(clsid) + " is not registered (no InprocServer32)");
    // A bare name would be searched for along the loader's paths, not taken from the registry.
    if (path[0] != '/')
        return Fail(REGDB_E_CLASSNOTREG,
                    "InprocServer32 of " + GuidToText(clsid) + " is not an absolute path: " + path);
    GetClassObjectFunction getClassObject = nullptr;
    HRESULT hr = LoadServer(path, getClassObject);
    if (FAILED(hr))
        return hr;
    hr = getClassObject(clsid, riid, out);
    if (FAILED(hr)) {
        *out = nullptr;
        return Fail(hr, path + " has no class object for " + GuidToText(clsid));
    }
    t_lastError.clear();
    return hr;
}

HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out) {
    if (!out)
        return Fail(E_POINTER, "no place for the result");
    *out = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(outer, riid, out);
    factory->Release();
    if (FAILED(hr)) {
        *out = nullptr;
        return Fail(hr, "the class factory of " + GuidToText(clsid) + " made no object");
    }
    t_lastError.clear();
    return hr;
}

HRESULT CreateInstanceFromProgId(const char* progId, REFIID riid, void** out) {
    if (!out)
        return Fail(E_POINTER, "no place for the result");
    *out = nullptr;
    CLSID clsid;
    HRESULT hr = ClassIdFromProgId(progId, clsid);
    if (FAILED(hr))
        return hr;
    return CreateInstance(clsid, nullptr, riid, out);
}

void FreeUnusedLibraries() {
    std::lock_guard<std::mutex> lock(g_librariesLock);
    for (auto it = g_libraries.begin(); it != g_libraries.end();) {
        if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
            dlclose(it->handle);
            it = g_libraries.erase(it);
        } else {
            ++it;
        }
    }
}

std::string LastActivationError() {
    return t_lastError;
}

} // namespace kestro::platform

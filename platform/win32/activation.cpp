// Class activation on Windows is COM's own: CLSIDFromProgID, CoGetClassObject and
// CoCreateInstance with CLSCTX_INPROC_SERVER. The calling thread must have initialised COM
// (CoInitializeEx), as every Windows host of an in-process server does.
#include "kestro/platform/activation.h"

#include <string>

namespace kestro::platform {
namespace {

// Turns ProgIDs and class ids into COM objects, and GUIDs into text and back. Activation results
// pass through Outcome, which hands back the HRESULT unchanged and keeps a failure as text for the
// calling thread. CreateInstanceFromProgId chains ClassIdFromProgId and CreateInstance, so either
// step can leave that text. LastActivationError must be read on the thread that made the call,
// before its next activation replaces or clears the text; the GUID conversions leave it alone.
thread_local std::string t_lastError;

HRESULT Outcome(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) {
        t_lastError.clear();
    } else {
        // "0x", eight digits and the terminator take 11 of these 16 characters.
        char code[16];
        wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
        t_lastError = std::string(what) + " failed with " + code;
    }
    return hr;
}

std::wstring Widen(std::string_view text) {
    std::wstring wide;
    for (char c : text)
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

} // namespace

std::string GuidToText(const GUID& guid) {
    wchar_t wide[40];
    // The length counts the terminator: 39 for the 38 characters of a braced GUID, so the loop
    // below stops one short of it.
    const int length = StringFromGUID2(guid, wide, 40);
    std::string text;
    for (int i = 0; i + 1 < length; ++i)
        text += static_cast<char>(wide[i]);
    return text;
}

bool GuidFromText(std::string_view text, GUID& out) {
    // IIDFromString takes the braced form only (CLSIDFromString would also look up ProgIDs).
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    // Widen turns each byte into one UTF-16 unit, which is right for ASCII only.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    std::wstring wide = Widen(text);
    // Parsed aside so that out keeps its old value on failure.
    GUID parsed{};
    if (FAILED(IIDFromString(wide.c_str(), &parsed)))
        return false;
    out = parsed;
    return true;
}

HRESULT ClassIdFromProgId(const char* progId, CLSID& out) {
    out = GUID_NULL;
    if (!progId || !*progId)
        return Outcome(REGDB_E_CLASSNOTREG, "CLSIDFromProgID of an empty name");
    // The -1 makes the count include the terminator: "abc" gives 4. If conversion fails, the
    // one-unit buffer below reads as an empty name.
    const int units = MultiByteToWideChar(CP_ACP, 0, progId, -1, nullptr, 0);
    std::wstring wide(units > 0 ? units : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, progId, -1, wide.data(), units);
    HRESULT hr = CLSIDFromProgID(wide.c_str(), &out);
    // Every way a ProgID can be missing reads the same to callers.
    if (FAILED(hr)) {
        out = GUID_NULL;
        hr = REGDB_E_CLASSNOTREG;
    }
    return Outcome(hr, "CLSIDFromProgID");
}

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (!out)
        return Outcome(E_POINTER, "CoGetClassObject without a place for the result");
    *out = nullptr;
    return Outcome(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, riid, out),
                   "CoGetClassObject");
}

HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** out) {
    if (!out)
        return Outcome(E_POINTER, "CoCreateInstance without a place for the result");
    *out = nullptr;
    return Outcome(CoCreateInstance(clsid, outer, CLSCTX_INPROC_SERVER, riid, out),
                   "CoCreateInstance");
}

HRESULT CreateInstanceFromProgId(const char* progId, REFIID riid, void** out) {
    if (!out)
        return Outcome(E_POINTER, "CoCreateInstance without a place for the result");
    *out = nullptr;
    CLSID clsid{};
    // A failed lookup returns early, leaving the text that names CLSIDFromProgID.
    const HRESULT hr = ClassIdFromProgId(progId, clsid);
    if (FAILED(hr))
        return hr;
    return CreateInstance(clsid, nullptr, riid, out);
}

void FreeUnusedLibraries() {
    CoFreeUnusedLibraries();
}

std::string LastActivationError() {
    return t_lastError;
}

} // namespace kestro::platform

// The invoke table on Windows: through the type information OTPLib hands out, which is the
// registered type library's behind the agent's own checks. KestroAgent.dll registers itself
// first, as regsvr32 would, and the object is made through COM.
#include <windows.h>

#include <oleauto.h>

#include "invoke_table.h"
#include "kestro/agent/identifiers.h"

namespace kestro::hosting::testing {

namespace {

HRESULT RegisterAgent() {
    HMODULE agent = LoadLibraryA("KestroAgent.dll");
    if (!agent)
        return HRESULT_FROM_WIN32(GetLastError());
    auto* registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(agent, "DllRegisterServer")));
    const HRESULT hr = registerServer ? registerServer() : E_FAIL;
    FreeLibrary(agent);
    return hr;
}

ITypeInfo* Load() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) || FAILED(RegisterAgent()))
        return nullptr;
    IDispatch* object = nullptr;
    if (FAILED(CoCreateInstance(agent::kClsidOTPLib, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                reinterpret_cast<void**>(&object))))
        return nullptr;
    ITypeInfo* info = nullptr;
    object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
    // The type information keeps the library loaded; the object itself is not needed.
    object->Release();
    return info;
}

} // namespace

ITypeInfo* TypeInfoUnderTest() {
    static ITypeInfo* info = Load();
    return info;
}

} // namespace kestro::hosting::testing

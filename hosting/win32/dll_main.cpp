// Loading and unloading KestroAgent.dll. Loading has nothing to set up (the module lock count
// starts at 0, the class factory is made on demand); an unload by FreeLibrary releases the class
// factory and the type-information cache. At process exit the other DLLs may already be gone,
// so nothing is released then: the process takes it all with it.
#include <windows.h>

#include "kestro/hosting/class_factory.h"
#include "kestro/hosting/type_info_cache.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        kestro::hosting::ReleaseClassFactory();
        kestro::hosting::ReleaseTypeInfoCache();
    }
    return TRUE;
}

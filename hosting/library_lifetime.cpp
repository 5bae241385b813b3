// What unloading the library releases: the class factory and the type-information cache. The
// module lock count starts at 0 and the factory is made on demand, so loading has nothing to do.
#include "kestro/hosting/class_factory.h"
#include "kestro/hosting/type_info_cache.h"

namespace kestro::hosting {

namespace {

struct LibraryLifetime {
    ~LibraryLifetime() {
        ReleaseClassFactory();
        ReleaseTypeInfoCache();
    }
};

LibraryLifetime g_lifetime;

} // namespace

} // namespace kestro::hosting

// The Windows registry commits each call on its own: a group changes nothing, and faults are
// the system's own error numbers, with nothing further to record.
#include "kestro/platform/registry_group.h"
#include "kestro/platform/store_fault.h"

namespace kestro::platform {

long RegistryBeginGroup(bool) {
    return kErrorSuccess;
}

long RegistryEndGroup(bool) {
    return kErrorSuccess;
}

StoreFault LastStoreFault() {
    return {};
}

void ClearStoreFault() {}

std::string StoreFilePath() {
    return {};
}

} // namespace kestro::platform

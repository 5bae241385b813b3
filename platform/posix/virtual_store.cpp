// No file virtualization here: a program reads the very file beside it.
#include "kestro/platform/paths.h"

namespace kestro::platform {

void RemoveVirtualizedCopy(const std::string&) {}

} // namespace kestro::platform

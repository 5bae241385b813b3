// The invoke table on Linux: through the type description compiled into the agent.
#include "invoke_table.h"
#include "kestro/hosting/type_description.h"

namespace kestro::hosting::testing {

ITypeInfo* TypeInfoUnderTest() {
    return IOTPLibTypeInfo();
}

} // namespace kestro::hosting::testing

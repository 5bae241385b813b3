/*
 * Keeps one atomic count of module locks for all threads; adding and removing return the count
 * after their own change, not before it.
 */
#include "kestro/agent/module_lock.h"

#include <atomic>

namespace kestro::agent {
namespace {
std::atomic<std::int32_t> g_moduleLocks{0};
}

std::int32_t ModuleLockAdd() {
    return g_moduleLocks.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::int32_t ModuleLockRemove() {
    return g_moduleLocks.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

std::int32_t ModuleLockCount() {
    return g_moduleLocks.load(std::memory_order_acquire);
}

} // namespace kestro::agent

// The module lock count: the process-wide number of reasons for the agent's library to stay
// loaded (one per live OTPLib object, one while the class factory is held from outside, one per
// outstanding LockServer lock). Every change is atomic; objects of any thread share it.
#pragma once

#include <cstdint>

namespace kestro::agent {

// Adds one unit; returns the new count.
std::int32_t ModuleLockAdd();
// Removes one unit; returns the new count.
std::int32_t ModuleLockRemove();
// The count now. The library may be unloaded only while it is 0.
std::int32_t ModuleLockCount();

} // namespace kestro::agent

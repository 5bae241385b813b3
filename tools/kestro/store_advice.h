// What kestro says when the token store itself is the trouble: one line with the cause (which
// file, and why) and one with what to do about it.
#pragma once

#include <string>

#include "kestro/platform/automation.h"
#include "kestro/platform/store_fault.h"

namespace kestro::cli {

inline constexpr int kExitStoreFault = 3;

struct StoreAdvice {
    std::string cause; // empty when there is no fault to tell of
    std::string todo;
};

// For a fault. A damaged store is copied aside first (never changed itself), and the advice
// says where the copy is and how to start over.
StoreAdvice AdviseOn(const platform::StoreFault& fault);

// For the last fault this process met in the store (the agent's calls included), if any.
StoreAdvice AdviseOnLastStoreFault();

// The exit code for a failed activation: kExitStoreFault when the store could not be read.
int ActivationExitCode(HRESULT hr);

} // namespace kestro::cli

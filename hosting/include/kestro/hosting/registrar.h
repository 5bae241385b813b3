// The registrar: writes the entries of a registration script into the registry and removes them
// again, with the registrar's rules:
//   registration   ForceRemove and Delete keys are first deleted with their subtree; every other
//                  key is created or opened; values are set (a value that cannot be set is passed
//                  over). A key that cannot be created takes back everything the script names
//                  (as unregistration does) and gives DISP_E_EXCEPTION.
//   unregistration deepest first: named values are deleted, then each key that has no subkeys
//                  left, except NoRemove keys. Keys others filled stay with what they hold;
//                  absent keys and every error are passed over.
#pragma once

#include <functional>
#include <string_view>

#include "kestro/hosting/registration_script.h"
#include "kestro/hosting/registry_tree.h"
#include "kestro/platform/automation.h"

namespace kestro::hosting {

// The tree a script root is written to; null when that root is not available.
using TreeForRoot = std::function<RegistryTree*(ScriptRoot)>;

HRESULT RegisterEntries(const RegistrationScript& script, const TreeForRoot& trees);
void UnregisterEntries(const RegistrationScript& script, const TreeForRoot& trees);

// Parses text and registers or unregisters it. A script that does not parse changes nothing and
// gives DISP_E_EXCEPTION, with the reason in *error when error is not null.
HRESULT RunRegistrationScript(std::string_view text, const Substitutions& substitutions,
                              bool registering, const TreeForRoot& trees,
                              ScriptError* error = nullptr);

} // namespace kestro::hosting

// Reading the class registry (ClassesRoot) of the test's per-user store.
#pragma once

#include <string>

namespace kestro::hosting::testing {

// The REG_SZ value without its terminator, or "<absent>".
std::string ClassValue(const std::string& key, const char* name = nullptr);
bool ClassKeyExists(const std::string& key);
// Every key below (and including) key with its values, one line each, in a stable order.
std::string DumpClassKey(const std::string& key);
// Writes a REG_SZ value, creating the key.
void SetClassValue(const std::string& key, const char* name, const std::string& text);
void DeleteClassTree(const std::string& key);

} // namespace kestro::hosting::testing

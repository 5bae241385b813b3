// Reads the version block of libKestroAgent from the library file itself (its ".kestro_version"
// section), without loading the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestro::cli {

using VersionEntries = std::vector<std::pair<std::string, std::string>>;

// False with why set when the file is no 64-bit ELF file or holds no valid block.
bool ReadVersionBlock(const std::string& path, VersionEntries& out, std::string& why);

} // namespace kestro::cli

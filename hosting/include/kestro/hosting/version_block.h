// The version block carried in libKestroAgent: the Linux counterpart of the Windows version
// resource. It sits in a section of its own (".kestro_version", read-only, no symbol) so that
// tools read it from the file without loading the library. Its content is text:
//   "KestroVersionBlock 1\n" then "Name=Value\n" lines, then a NUL.
#pragma once

#include <string_view>

namespace kestro::hosting {

inline constexpr const char kVersionSectionName[] = ".kestro_version";
inline constexpr const char kVersionBlockMagic[] = "KestroVersionBlock 1\n";

// The block as it is in the library (without the NUL).
std::string_view VersionBlockText();

} // namespace kestro::hosting

/*
 * Embeds a text block of version details in the binary, a header line followed by Name=value lines
 * joined from string literals at compile time, and hands it out as a view.
 */
#include "kestro/hosting/version_block.h"

// KESTRO_FILE_VERSION ("1, 18, 0, 78") and KESTRO_VERSION ("1.18.0.78") come from the project's
// version in the build.
#define KESTRO_VERSION_BLOCK                                                                       \
    "KestroVersionBlock 1\n"                                                                       \
    "FileVersion=" KESTRO_FILE_VERSION "\n"                                                        \
    "ProductVersion=" KESTRO_FILE_VERSION "\n"                                                     \
    "FileVersionNumber=" KESTRO_VERSION "\n"                                                       \
    "ProductVersionNumber=" KESTRO_VERSION "\n"                                                    \
    "FileDescription=KestroAgent Module\n"                                                         \
    "InternalName=KestroAgent\n"                                                                   \
    "OriginalFilename=KestroAgent.DLL\n"                                                           \
    "ProductName=Kestro\n"                                                                         \
    "OLESelfRegister=\n"                                                                           \
    "Translation=0409 04B0\n"

namespace kestro::hosting {

namespace {

// The named section lets the block be located in the built file without running it, and "used"
// makes the compiler emit the array even if nothing refers to it.
__attribute__((section(".kestro_version"), used)) const char kVersionBlock[] = KESTRO_VERSION_BLOCK;

} // namespace

// The length leaves out the literal's terminating null. The view points at static storage, so it
// stays valid while the module is loaded.
std::string_view VersionBlockText() {
    return {kVersionBlock, sizeof kVersionBlock - 1};
}

} // namespace kestro::hosting

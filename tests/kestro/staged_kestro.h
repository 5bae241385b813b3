// kestro as another user runs it: the program, its agent and the crypto library the agent loads,
// copied into a folder that user can enter. The build tree's layout is kept (bin/, lib/kestro/,
// lib/), so the agent's $ORIGIN-relative RUNPATH finds the library in the copy as in the tree.
// Needs KESTRO_BUILD_DIR, KESTRO_PROGRAM, KESTRO_AGENT_LIBRARY, KESTRO_CRYPT_LIBRARY and
// KESTRO_CRYPT_SONAME from the build.
#pragma once

#include <filesystem>

#include "reachable_temp_dir.h"

namespace kestro::testing {

struct StagedKestro {
    std::filesystem::path program; // both empty when the copies could not be made
    std::filesystem::path agent;
};

// Copies them under folder/under.
inline StagedKestro StageKestro(const ReachableTempDir& folder,
                                const std::filesystem::path& under) {
    namespace fs = std::filesystem;
    const fs::path build = KESTRO_BUILD_DIR;
    const auto at = [&](const fs::path& file) { return under / fs::relative(file, build); };
    const fs::path program = folder.Stage(KESTRO_PROGRAM, at(KESTRO_PROGRAM));
    const fs::path agent = folder.Stage(KESTRO_AGENT_LIBRARY, at(KESTRO_AGENT_LIBRARY));
    // Under the name the agent asks the loader for.
    const fs::path crypto = folder.Stage(
        KESTRO_CRYPT_LIBRARY, at(KESTRO_CRYPT_LIBRARY).parent_path() / KESTRO_CRYPT_SONAME);
    if (program.empty() || agent.empty() || crypto.empty())
        return {};
    return {program, agent};
}

} // namespace kestro::testing

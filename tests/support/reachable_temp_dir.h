// A fresh folder that another user can enter, for tests that run a program as that user (as root
// they drop to nobody or a server's account). A checkout may lie under a folder only its owner
// enters (a root's home, a mktemp -d folder), and so may TMPDIR: what that user runs is copied in
// here first (Stage), in the layout the build tree gives it, since RUNPATHs are $ORIGIN-relative.
// Whether the user gets in is asked of the kernel as that user, so that every folder above, ACLs
// and mount options count. POSIX only: it forks and changes user.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "temp_dir.h"

namespace kestro::testing {

// Whether uid:gid (no supplementary groups) may pass through folder.
inline bool CanEnter(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
    if (uid == geteuid())
        return access(folder.c_str(), X_OK) == 0;
    if (geteuid() != 0)
        return false;
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        _exit(access(folder.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ReachableTempDir {
  public:
    // <TMPDIR>/<prefix>-XXXXXX with mode, or under /tmp when uid cannot enter one made under
    // TMPDIR. Path() is empty when neither lets uid in, with Why() saying so.
    ReachableTempDir(std::string_view prefix, uid_t uid, gid_t gid, mode_t mode = 0755) {
        std::error_code ec;
        const std::filesystem::path bases[] = {std::filesystem::temp_directory_path(ec), "/tmp"};
        for (const std::filesystem::path& base : bases) {
            if (base.empty() || (&base != &bases[0] && base == bases[0]))
                continue;
            dir_.emplace(prefix, base);
            if (!dir_->Path().empty() && chmod(dir_->Path().c_str(), mode) == 0 &&
                CanEnter(dir_->Path(), uid, gid))
                return;
            if (!why_.empty())
                why_ += ", nor ";
            why_ += "under " + base.string();
        }
        dir_.reset();
        why_ = "no folder that uid " + std::to_string(uid) + " can enter could be made " + why_;
    }

    // Empty when no such folder could be made.
    const std::filesystem::path& Path() const { return dir_ ? dir_->Path() : none_; }
    const std::string& Why() const { return why_; }

    // Copies file to relative inside the folder, each folder on the way and the copy 0755 so
    // that the user reads and runs it; returns the copy's path, empty when it could not be made.
    std::filesystem::path Stage(const std::filesystem::path& file,
                                const std::filesystem::path& relative) const {
        const std::filesystem::path copy = Path() / relative;
        std::error_code ec;
        std::filesystem::create_directories(copy.parent_path(), ec);
        for (std::filesystem::path p = copy.parent_path(); p != Path() && !p.empty();
             p = p.parent_path())
            chmod(p.c_str(), 0755);
        if (!std::filesystem::copy_file(file, copy,
                                        std::filesystem::copy_options::overwrite_existing, ec) ||
            chmod(copy.c_str(), 0755) != 0)
            return {};
        return copy;
    }

  private:
    std::optional<TempDir> dir_;
    std::filesystem::path none_;
    std::string why_;
};

} // namespace kestro::testing

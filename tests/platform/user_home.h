// A fresh per-user directory for one test: KESTRO_HOME points below a new temporary directory
// (the per-user directory itself does not exist yet) and is put back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "temp_dir.h"

namespace kestro::testing {

class UserHome {
  public:
    UserHome() {
        if (const char* old = std::getenv("KESTRO_HOME"))
            saved_ = old;
        setenv("KESTRO_HOME", home_.c_str(), 1);
        // Never the developer's own desktop keyring.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
    }
    ~UserHome() {
        if (saved_)
            setenv("KESTRO_HOME", saved_->c_str(), 1);
        else
            unsetenv("KESTRO_HOME");
        // A test may have taken the owner's rights away; the folder goes with base_.
        std::error_code ignored;
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ignored);
    }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    const std::filesystem::path& Dir() const { return home_; }
    // The temporary directory that holds Dir(); it exists from the start, for a test's own files.
    const std::filesystem::path& Scratch() const { return base_.Path(); }
    std::filesystem::path Database() const { return home_ / "registry.db"; }

  private:
    TempDir base_{"kestro-pl"};
    std::filesystem::path home_ = base_.Path() / "home";
    std::optional<std::string> saved_;
};

} // namespace kestro::testing

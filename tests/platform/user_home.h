// A fresh per-user directory for one test: KESTRO_HOME points below a new temporary directory
// (the per-user directory itself does not exist yet) and is put back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestro::testing {

class UserHome {
  public:
    UserHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestro-pl-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            base_ = pattern;
        home_ = base_ / "home";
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
        std::error_code ignored;
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ignored);
        if (!base_.empty())
            std::filesystem::remove_all(base_, ignored);
    }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    const std::filesystem::path& Dir() const { return home_; }
    // The temporary directory that holds Dir(); it exists from the start, for a test's own files.
    const std::filesystem::path& Scratch() const { return base_; }
    std::filesystem::path Database() const { return home_ / "registry.db"; }

  private:
    std::filesystem::path base_;
    std::filesystem::path home_;
    std::optional<std::string> saved_;
};

} // namespace kestro::testing

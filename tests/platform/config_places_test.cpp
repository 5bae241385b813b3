// The configuration chain of an installed token: $KESTRO_CONFIG, the user's file under
// $XDG_CONFIG_HOME (or ~/.config), the machine's under /etc/kestro, then the one beside the
// program; the first that exists wins, and the [Environment] file looks in the current
// directory before all of them.
#include "kestro/platform/config_places.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

#include "user_home.h"

namespace {

namespace fs = std::filesystem;
using kestro::platform::ChooseConfiguration;
using kestro::platform::ConfigurationPlace;
using kestro::platform::EnvironmentConfigurationPlaces;
using kestro::platform::RegistrationConfigurationPlaces;

// An array rather than a pointer, usable both as an argument and in the path concatenations below.
constexpr char kName[] = "KestroConfiguration.ini";

// Sets an environment variable for the test's lifetime (unset when value is null).
class ScopedEnv {
  public:
    // The pointer is kept, not the text, so name must outlive the object; the callers pass
    // literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv or unsetenv runs, since either may invalidate what
        // getenv returned.
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty saved_ means the variable did not exist, which is not the same as existing with an
    // empty value, so it is unset again.
    ~ScopedEnv() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Drops the origins, so that the order test compares paths alone.
std::vector<std::string> Paths(const std::vector<ConfigurationPlace>& places) {
    std::vector<std::string> paths;
    for (const auto& place : places)
        paths.push_back(place.path);
    return paths;
}

// The temporary stream is closed at the end of its statement, so the file is there when this
// returns.
void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "[OTPServer]\n";
}

TEST(ConfigurationPlaces, OrderFollowsTheEnvironment) {
    kestro::testing::UserHome user;
    const std::string home = user.Scratch().string();
    const std::string beside = "/opt/kestro/bin/KestroConfiguration.ini";
    // A null kestroConfig or xdg unsets the variable, while "" sets it to an empty value; the last
    // row expects both to give the default list.
    struct Case {
        const char* name;
        const char* kestroConfig;
        const char* xdg;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"defaults",
         nullptr,
         nullptr,
         {home + "/.config/kestro/" + kName, std::string("/etc/kestro/") + kName, beside}},
        {"KESTRO_CONFIG first",
         "/srv/token.ini",
         nullptr,
         {"/srv/token.ini", home + "/.config/kestro/" + kName, std::string("/etc/kestro/") + kName,
          beside}},
        {"XDG_CONFIG_HOME in place of ~/.config",
         nullptr,
         "/xdg",
         {std::string("/xdg/kestro/") + kName, std::string("/etc/kestro/") + kName, beside}},
        {"a relative XDG_CONFIG_HOME is ignored",
         nullptr,
         "relative/dir",
         {home + "/.config/kestro/" + kName, std::string("/etc/kestro/") + kName, beside}},
        {"empty values count as unset",
         "",
         "",
         {home + "/.config/kestro/" + kName, std::string("/etc/kestro/") + kName, beside}},
    };
    // Points ~ at the scratch directory, so the expected ~/.config paths do not depend on who runs
    // the test.
    ScopedEnv homeVar("HOME", home.c_str());
    for (const auto& c : cases) {
        // Both variables are restored at the end of each pass, so no row sees the values of the
        // row before.
        ScopedEnv named("KESTRO_CONFIG", c.kestroConfig);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(Paths(RegistrationConfigurationPlaces(kName, beside)), c.expected) << c.name;
        std::vector<std::string> environment = c.expected;
        // The [Environment] list must be the same list with the current directory's file in front,
        // so one expected value serves both functions.
        environment.insert(environment.begin(), "/work/KestroConfiguration.ini");
        EXPECT_EQ(
            Paths(EnvironmentConfigurationPlaces(kName, "/work/KestroConfiguration.ini", beside)),
            environment)
            << c.name;
    }
}

// Files appear from the lowest rank to the highest, so each new one must take over from the one
// before: beside the program, then XDG_CONFIG_HOME, then KESTRO_CONFIG.
TEST(ConfigurationPlaces, FirstExistingFileWinsAndNoneNamesTheFallback) {
    // This path is absolute and cannot be moved into the scratch directory; a file there would
    // outrank the one beside the program and spoil the first checks.
    if (fs::exists(std::string("/etc/kestro/") + kName))
        GTEST_SKIP() << "/etc/kestro/" << kName << " exists on this machine and would win";
    kestro::testing::UserHome user;
    const fs::path base = user.Scratch();
    const fs::path named = base / "named.ini";
    const fs::path xdgFile = base / "xdg" / "kestro" / kName;
    const fs::path beside = base / "bin" / kName;
    ScopedEnv homeVar("HOME", base.c_str());
    ScopedEnv namedVar("KESTRO_CONFIG", named.c_str());
    ScopedEnv xdgVar("XDG_CONFIG_HOME", (base / "xdg").c_str());
    const ConfigurationPlace fallback{beside.string(), "beside the executable"};

    // Builds the list and looks at the disk anew on each call, so the same lambda shows the effect
    // of every file made below.
    auto choose = [&] {
        return ChooseConfiguration(RegistrationConfigurationPlaces(kName, beside.string()),
                                   fallback);
    };
    // With no file at all the fallback is still named, and exists tells the caller that nothing is
    // there.
    auto none = choose();
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.place.path, beside.string());

    Touch(beside);
    EXPECT_EQ(choose().place.origin, "beside the executable");
    Touch(xdgFile);
    EXPECT_EQ(choose().place.path, xdgFile.string());
    EXPECT_EQ(choose().place.origin, "XDG_CONFIG_HOME");
    // A directory in a file's place is no file.
    fs::create_directories(named);
    EXPECT_EQ(choose().place.path, xdgFile.string());
    // The empty directory has to go first, or Touch could not open a file under that name.
    fs::remove(named);
    Touch(named);
    auto first = choose();
    EXPECT_TRUE(first.exists);
    EXPECT_EQ(first.place.path, named.string());
    EXPECT_EQ(first.place.origin, "KESTRO_CONFIG");
}

} // namespace

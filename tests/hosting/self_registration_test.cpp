// DllRegisterServer and DllUnregisterServer of the real library against the test's own class
// registry: the class entries, the type library's, idempotence and what unregistration keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent_library.h"
#include "class_registry.h"
#include "kestro/agent/identifiers.h"

namespace kestro::hosting {
namespace {

using namespace testing;

const std::string kClassKey = std::string("CLSID\\") + agent::kClsidText;
const std::string kTypeLibKey = std::string("TypeLib\\") + agent::kLibidText;
const std::string kInterfaceKey = std::string("Interface\\") + agent::kIidIOTPLibText;
const std::string kInterface2Key = std::string("Interface\\") + agent::kIidIOTPLib2Text;

std::string Everything() {
    return DumpClassKey("KestroAgent.OTPLib.1") + DumpClassKey("KestroAgent.OTPLib") +
           DumpClassKey(kClassKey) + DumpClassKey(kTypeLibKey) + DumpClassKey(kInterfaceKey) +
           DumpClassKey(kInterface2Key);
}

class SelfRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << dlerror();
        lib_.UnregisterServer();
    }
    AgentLibrary lib_;
};

TEST_F(SelfRegistrationTest, WritesTheClassAndTypeLibraryEntries) {
    ASSERT_EQ(lib_.RegisterServer(), S_OK);
    const std::string path = std::filesystem::canonical(KESTRO_AGENT_LIBRARY).string();
    EXPECT_EQ(ClassValue("KestroAgent.OTPLib.1"), "OTPLib Class");
    EXPECT_EQ(ClassValue("KestroAgent.OTPLib.1\\CLSID"), agent::kClsidText);
    EXPECT_EQ(ClassValue("KestroAgent.OTPLib\\CurVer"), "KestroAgent.OTPLib.1");
    EXPECT_EQ(ClassValue(kClassKey), "OTPLib Class");
    EXPECT_EQ(ClassValue(kClassKey + "\\InprocServer32"), path);
    EXPECT_EQ(ClassValue(kClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(ClassValue(kClassKey + "\\TypeLib"), agent::kLibidText);
    EXPECT_TRUE(ClassKeyExists(kClassKey + "\\Programmable"));
    EXPECT_EQ(ClassValue(kTypeLibKey + "\\1.0"), "KestroAgent 1.0 Type Library");
    EXPECT_EQ(ClassValue(kTypeLibKey + "\\1.0\\0\\linux64"), path);
    EXPECT_EQ(ClassValue(kTypeLibKey + "\\1.0\\HELPDIR"),
              path.substr(0, path.find_last_of('/') + 1));
    EXPECT_EQ(ClassValue(kInterfaceKey), "IOTPLib");
    // The added interface has entries of its own; the class still names IOTPLib's library only.
    EXPECT_EQ(ClassValue(kInterface2Key), "IOTPLib2");
    EXPECT_EQ(ClassValue(kInterface2Key + "\\TypeLib"), agent::kLibidText);
    EXPECT_EQ(ClassValue(kInterface2Key + "\\ProxyStubClsid32"),
              ClassValue(kInterfaceKey + "\\ProxyStubClsid32"));
}

TEST_F(SelfRegistrationTest, RegisteringTwiceRebuildsTheClassKeyOnly) {
    ASSERT_EQ(lib_.RegisterServer(), S_OK);
    const std::string first = Everything();
    SetClassValue(kClassKey + "\\Stale", nullptr, "old");
    SetClassValue("KestroAgent.OTPLib\\Insertable", nullptr, "");
    ASSERT_EQ(lib_.RegisterServer(), S_OK);
    EXPECT_FALSE(ClassKeyExists(kClassKey + "\\Stale"));
    EXPECT_TRUE(ClassKeyExists("KestroAgent.OTPLib\\Insertable"));
    DeleteClassTree("KestroAgent.OTPLib\\Insertable");
    EXPECT_EQ(Everything(), first);
}

TEST_F(SelfRegistrationTest, UnregistrationRemovesAllButClsid) {
    SetClassValue("CLSID\\{00000000-1111-2222-3333-444444444444}", nullptr, "Other Class");
    ASSERT_EQ(lib_.RegisterServer(), S_OK);
    EXPECT_EQ(lib_.UnregisterServer(), S_OK);
    EXPECT_EQ(Everything(), "");
    EXPECT_TRUE(ClassKeyExists("CLSID"));
    EXPECT_EQ(ClassValue("CLSID\\{00000000-1111-2222-3333-444444444444}"), "Other Class");
    // Nothing registered: still S_OK.
    EXPECT_EQ(lib_.UnregisterServer(), S_OK);
}

} // namespace
} // namespace kestro::hosting

namespace kestro::hosting {
namespace {

int OpenStoreFiles() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().find("registry.db") != std::string::npos)
            ++count;
    }
    return count;
}

// A host may load and unload the agent many times: every unload must close the agent's
// connection to the per-user store instead of leaving it (and its memory) behind.
TEST(AgentUnload, UnloadingTheLibraryClosesItsStoreConnection) {
    const std::string copy = testing::CopyOfAgentLibrary("libKestroAgent-unload.so");
    // A store of its own: SQLite keeps a file open while any other connection of the process
    // still uses it, and other tests of this process leave theirs open.
    const std::string home = (testing::TestHome().parent_path() / "unload-home").string();
    const std::string previousHome = std::getenv("KESTRO_HOME");
    setenv("KESTRO_HOME", home.c_str(), 1);
    const int before = OpenStoreFiles();
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto registerServer =
        reinterpret_cast<DllRegisterServerFunction>(dlsym(handle, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_GT(OpenStoreFiles(), before);
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_EQ(OpenStoreFiles(), before);
    setenv("KESTRO_HOME", previousHome.c_str(), 1);
}

} // namespace
} // namespace kestro::hosting

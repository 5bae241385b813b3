// DllRegisterServer and DllUnregisterServer of the real library against the test's own class
// registry: the class entries, the type library's, idempotence and what unregistration keeps.
#include <gtest/gtest.h>

#include "agent_library.h"
#include "class_registry.h"
#include "kestro/agent/identifiers.h"

namespace kestro::hosting {
namespace {

using namespace testing;

const std::string kClassKey = std::string("CLSID\\") + agent::kClsidText;
const std::string kTypeLibKey = std::string("TypeLib\\") + agent::kLibidText;
const std::string kInterfaceKey = std::string("Interface\\") + agent::kIidIOTPLibText;

std::string Everything() {
    return DumpClassKey("KestroAgent.OTPLib.1") + DumpClassKey("KestroAgent.OTPLib") +
           DumpClassKey(kClassKey) + DumpClassKey(kTypeLibKey) + DumpClassKey(kInterfaceKey);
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

// Class activation through the class registry: ProgID to CLSID through CurVer, InprocServer32 to
// the loaded library, and clear errors for classes that are not there or will not load.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_library.h"
#include "class_registry.h"
#include "kestro/agent/identifiers.h"
#include "kestro/platform/activation.h"

namespace kestro::hosting {
namespace {

using namespace testing;
namespace platform = kestro::platform;

// Follows class activation from text to object: a ProgID leads to a class id, the class id to a
// library path, and the library to a factory and an instance. The fixture registers the real agent
// library before each test, and the tests add made-up classes to the same registry to reach the
// failures. That registry lasts for the whole process, so entries from one test are still there in
// the next. Failing calls are checked for their exact code and, in many cases, for a cleared out
// pointer and an error text.
TEST(GuidText, RoundTripsAndRefusesOtherText) {
    GUID guid;
    ASSERT_TRUE(platform::GuidFromText(agent::kClsidText, guid));
    EXPECT_EQ(guid, agent::kClsidOTPLib);
    EXPECT_EQ(platform::GuidToText(agent::kIidIOTPLib), agent::kIidIOTPLibText);
    ASSERT_TRUE(platform::GuidFromText("{c333d9c0-37a0-474b-913f-8e8ee009514f}", guid));
    EXPECT_EQ(guid, agent::kClsidOTPLib);
    // Each entry breaks one rule: no text, no digits, no braces, a digit that is not hexadecimal,
    // a dash out of place, and a character after the closing brace.
    for (const char* bad :
         {"", "{}", "C333D9C0-37A0-474B-913F-8E8EE009514F",
          "{C333D9C0-37A0-474B-913F-8E8EE009514G}", "{C333D9C0-37A0-474B-913F8-E8EE009514F}",
          "{C333D9C0-37A0-474B-913F-8E8EE009514F}x"})
        EXPECT_FALSE(platform::GuidFromText(bad, guid)) << bad;
}

class ActivationTest : public ::testing::Test {
  protected:
    // Registering before every test matters because a test may unregister the class, as
    // UnregisteredClassesAndProgIds does. The library is opened when lib_ is constructed, so a
    // failed load is reported here and the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << dlerror();
        ASSERT_EQ(lib_.RegisterServer(), S_OK);
    }
    // A class of its own whose InprocServer32 is path.
    static CLSID RegisterFakeClass(const std::string& path) {
        // The id is the same on every call, so a later call replaces the path of the earlier one
        // and only the last path is in force.
        const char* text = "{0BADC1A5-0000-4000-8000-000000000001}";
        SetClassValue(std::string("CLSID\\") + text + "\\InprocServer32", nullptr, path);
        SetClassValue("Fake.Class\\CLSID", nullptr, text);
        GUID clsid;
        platform::GuidFromText(text, clsid);
        return clsid;
    }
    AgentLibrary lib_;
};

TEST_F(ActivationTest, CreatesOTPLibByProgIdThroughCurVer) {
    CLSID clsid;
    ASSERT_EQ(platform::ClassIdFromProgId("KestroAgent.OTPLib", clsid), S_OK);
    EXPECT_EQ(clsid, agent::kClsidOTPLib);
    // The versioned name in lower case must find the same class, so the lookup ignores case.
    ASSERT_EQ(platform::ClassIdFromProgId("kestroagent.otplib.1", clsid), S_OK);
    EXPECT_EQ(clsid, agent::kClsidOTPLib);

    IDispatch* object = nullptr;
    ASSERT_EQ(platform::CreateInstanceFromProgId("KestroAgent.OTPLib", IID_IDispatch,
                                                 reinterpret_cast<void**>(&object)),
              S_OK)
        << platform::LastActivationError();
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"GetNtpTimeSecond")};
    DISPID id = 0;
    // Resolving a name needs the registered type library, so this also shows that the activated
    // object can use what SetUp registered.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 8);
    // The object goes first, so that this test holds no reference into the library when unused
    // ones are freed.
    object->Release();
    platform::FreeUnusedLibraries();
}

TEST_F(ActivationTest, UnregisteredClassesAndProgIds) {
    CLSID clsid;
    EXPECT_EQ(platform::ClassIdFromProgId("No.Such.Class", clsid), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(platform::LastActivationError().empty());
    EXPECT_EQ(platform::ClassIdFromProgId("", clsid), REGDB_E_CLASSNOTREG);
    // A backslash would make the ProgID a path to a subkey of the class tree; such a name is
    // reported as not registered.
    EXPECT_EQ(platform::ClassIdFromProgId("CLSID\\x", clsid), REGDB_E_CLASSNOTREG);
    // A non-null start value shows that the failing call itself clears the pointer.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(platform::CreateInstanceFromProgId("No.Such.Class", IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    GUID unknown;
    platform::GuidFromText("{0BADC1A5-0000-4000-8000-0000000000FF}", unknown);
    EXPECT_EQ(platform::CreateInstance(unknown, nullptr, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);

    // A CurVer loop ends; a CLSID that is no class id is not a registration.
    SetClassValue("Loop.A\\CurVer", nullptr, "Loop.B");
    // Loop.A leads to Loop.B and back again; a lookup that followed CurVer without a limit would
    // never return.
    SetClassValue("Loop.B\\CurVer", nullptr, "Loop.A");
    EXPECT_EQ(platform::ClassIdFromProgId("Loop.A", clsid), REGDB_E_CLASSNOTREG);
    SetClassValue("Bad.Clsid\\CLSID", nullptr, "not a guid");
    EXPECT_EQ(platform::ClassIdFromProgId("Bad.Clsid", clsid), REGDB_E_CLASSNOTREG);

    // After unregistration OTPLib is gone too.
    lib_.UnregisterServer();
    EXPECT_EQ(platform::CreateInstanceFromProgId("KestroAgent.OTPLib", IID_IUnknown, &out),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, LibrariesThatDoNotLoad) {
    void* out = reinterpret_cast<void*>(0x1);
    struct Case {
        const char* name;
        std::string path;
        HRESULT expected;
    };
    const std::string notALibrary = (TestHome().parent_path() / "not-a-library.so").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(notALibrary) << "just text\n";
    const Case cases[] = {
        {"missing file", (TestHome().parent_path() / "gone.so").string(), CO_E_DLLNOTFOUND},
        {"not a library", notALibrary, CO_E_ERRORINDLL},
        {"no DllGetClassObject", KESTRO_CRYPT_LIBRARY, CO_E_ERRORINDLL},
        {"relative path", "libKestroAgent.so", REGDB_E_CLASSNOTREG},
    };
    // The cases fail at successive stages: a relative path counts as no registration, a missing
    // file is not found, and the last two kinds exist but cannot serve, one because it is plain
    // text and the other because it lacks the export.
    for (const auto& c : cases) {
        CLSID clsid = RegisterFakeClass(c.path);
        out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(platform::CreateInstance(clsid, nullptr, IID_IUnknown, &out), c.expected)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_FALSE(platform::LastActivationError().empty()) << c.name;
    }
    // Fake.Class still has the relative path from the last case, yet the null out pointer decides
    // the result, not the unusable registration.
    EXPECT_EQ(platform::CreateInstanceFromProgId("Fake.Class", IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ActivationTest, AClassTheLibraryDoesNotServe) {
    // A class registered with the agent's library but not OTPLib's id.
    CLSID clsid = RegisterFakeClass(std::filesystem::canonical(KESTRO_AGENT_LIBRARY).string());
    // The library loads and has the export, so the refusal comes from its own DllGetClassObject
    // and reaches the caller unchanged, unlike the CO_E_ERRORINDLL cases above.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(platform::GetClassObject(clsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace kestro::hosting

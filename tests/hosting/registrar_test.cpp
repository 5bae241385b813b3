// The registrar over an in-memory registry: the class entries of the shipped script, registering
// twice, the rebuilt class key, keys others added, rollback, and unregistration.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_registry_tree.h"
#include "kestro/agent/identifiers.h"
#include "kestro/hosting/registrar.h"

namespace kestro::hosting {
namespace {

using testing::FakeRegistryTree;

// Replaces %MODULE% in the script and is also the data expected back from InprocServer32, so both
// sides of that check use one constant.
const std::string kModule = "/opt/kestro/lib/libKestroAgent.so";

class RegistrarTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so every case starts with an empty tree and a
    // freshly read script. Binary mode hands the parser the file's exact bytes.
    void SetUp() override {
        std::ifstream file(KESTRO_RGS_PATH, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        script_ = text.str();
    }
    // Registers when true and unregisters when false, from the same script text. The lookup offers
    // a tree for the classes root alone; a script naming another root would get nullptr, which
    // AMissingRootIsAFailure shows to be an error.
    HRESULT Run(bool registering) {
        ScriptError error;
        HRESULT hr = RunRegistrationScript(
            script_, {{"MODULE", kModule}}, registering,
            [this](ScriptRoot root) { return root == ScriptRoot::ClassesRoot ? &tree_ : nullptr; },
            &error);
        // Holds for the rollback test too: a refused key fails through the HRESULT, while the
        // script error stays empty because the text itself parsed.
        EXPECT_TRUE(error.message.empty()) << error.message;
        return hr;
    }
    // The marker makes a missing value differ from one that exists with empty text, and a failed
    // comparison prints it.
    std::string Value(const std::string& key, const std::string& name = "") {
        std::string text;
        return tree_.GetString(key, name, text) == 0 ? text : "<absent>";
    }

    std::string script_;
    FakeRegistryTree tree_;
    const std::string classKey_ = std::string("CLSID\\") + agent::kClsidText;
};

TEST_F(RegistrarTest, WritesTheClassEntries) {
    ASSERT_EQ(Run(true), S_OK);
    const std::string clsid = agent::kClsidText;
    struct Entry {
        std::string key, name, data;
    };
    // An empty name means the key's default value. ThreadingModel is the one named value here.
    const Entry expected[] = {
        {"KestroAgent.OTPLib.1", "", "OTPLib Class"},
        {"KestroAgent.OTPLib.1\\CLSID", "", clsid},
        {"KestroAgent.OTPLib", "", "OTPLib Class"},
        {"KestroAgent.OTPLib\\CLSID", "", clsid},
        {"KestroAgent.OTPLib\\CurVer", "", "KestroAgent.OTPLib.1"},
        {classKey_, "", "OTPLib Class"},
        {classKey_ + "\\ProgID", "", "KestroAgent.OTPLib.1"},
        {classKey_ + "\\VersionIndependentProgID", "", "KestroAgent.OTPLib"},
        {classKey_ + "\\InprocServer32", "", kModule},
        {classKey_ + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {classKey_ + "\\TypeLib", "", agent::kLibidText},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Value(e.key, e.name), e.data) << e.key << " " << e.name;
    // Programmable has no default value, so the table cannot cover it and only its existence is
    // checked.
    EXPECT_TRUE(tree_.KeyExists(classKey_ + "\\Programmable"));
    // Nothing beyond the table: 3 ProgID keys with 3 subkeys, CLSID, class key with 5 subkeys.
    EXPECT_EQ(tree_.Content().size(), 2u + 3u + 1u + 1u + 5u);
}

TEST_F(RegistrarTest, RegisteringTwiceGivesTheSameContent) {
    ASSERT_EQ(Run(true), S_OK);
    auto first = tree_.Content();
    ASSERT_EQ(Run(true), S_OK);
    EXPECT_EQ(tree_.Content(), first);
}

TEST_F(RegistrarTest, RebuildsTheClassKeyButKeepsWhatOthersAddedToProgIds) {
    ASSERT_EQ(Run(true), S_OK);
    // Two levels deep, so rebuilding the class key has to delete a whole subtree and not just an
    // empty child.
    tree_.CreateKey(classKey_ + "\\Stale\\Deeper");
    tree_.CreateKey(classKey_ + "\\Programmable\\Old");
    tree_.CreateKey("KestroAgent.OTPLib\\Insertable");
    ASSERT_EQ(Run(true), S_OK);
    EXPECT_FALSE(tree_.KeyExists(classKey_ + "\\Stale"));
    EXPECT_FALSE(tree_.KeyExists(classKey_ + "\\Programmable\\Old"));
    EXPECT_TRUE(tree_.KeyExists(classKey_ + "\\Programmable"));
    EXPECT_TRUE(tree_.KeyExists("KestroAgent.OTPLib\\Insertable"));
}

TEST_F(RegistrarTest, UnregistrationKeepsClsidAndForeignKeys) {
    // Another class is present before registration, so removing CLSID as a whole would destroy an
    // entry the script never made.
    tree_.CreateKey("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32");
    ASSERT_EQ(Run(true), S_OK);
    tree_.CreateKey("KestroAgent.OTPLib\\Insertable");
    ASSERT_EQ(Run(false), S_OK);
    // This key holds only what the script wrote, so it goes completely, unlike KestroAgent.OTPLib
    // below.
    EXPECT_FALSE(tree_.KeyExists("KestroAgent.OTPLib.1"));
    EXPECT_FALSE(tree_.KeyExists(classKey_));
    EXPECT_TRUE(tree_.KeyExists("CLSID"));
    EXPECT_TRUE(tree_.KeyExists("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32"));
    // A key that still holds a subkey not in the script stays with it; its own entries go.
    EXPECT_TRUE(tree_.KeyExists("KestroAgent.OTPLib\\Insertable"));
    EXPECT_FALSE(tree_.KeyExists("KestroAgent.OTPLib\\CLSID"));
    EXPECT_FALSE(tree_.KeyExists("KestroAgent.OTPLib\\CurVer"));
}

TEST_F(RegistrarTest, UnregisteringWhatWasNeverRegisteredSucceeds) {
    EXPECT_EQ(Run(false), S_OK);
    // Missing keys count as already removed, and the pass must not create any on its way, not even
    // CLSID.
    EXPECT_TRUE(tree_.Content().empty());
}

TEST_F(RegistrarTest, AKeyThatCannotBeCreatedTakesEverythingBack) {
    // CLSID exists beforehand, so rollback must tell keys it found from keys it made: this one
    // stays while the new class key goes.
    tree_.CreateKey("CLSID\\{00000000-1111-2222-3333-444444444444}");
    auto before = tree_.Content();
    // InprocServer32 comes late in the script, after the ProgID keys and three other subkeys of
    // the class key, which leaves earlier work to undo.
    tree_.RefuseKey(classKey_ + "\\InprocServer32");
    EXPECT_EQ(Run(true), DISP_E_EXCEPTION);
    EXPECT_EQ(tree_.Content(), before);
}

TEST(Registrar, UnparsableScriptChangesNothing) {
    FakeRegistryTree tree;
    tree.CreateKey("Keep");
    auto before = tree.Content();
    ScriptError error;
    // The entry for Keep is complete and only the closing brace is missing, so writing while
    // parsing would show up as a change.
    EXPECT_EQ(RunRegistrationScript(
                  "HKCR { Keep = s 'x' ", {}, true, [&](ScriptRoot) { return &tree; }, &error),
              DISP_E_EXCEPTION);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(tree.Content(), before);
}

TEST(Registrar, AMissingRootIsAFailure) {
    // HKCU is a root the parser accepts, so the failure comes from the lookup returning nullptr.
    EXPECT_EQ(RunRegistrationScript("HKCU { a }", {}, true, [](ScriptRoot) { return nullptr; }),
              DISP_E_EXCEPTION);
}

} // namespace
} // namespace kestro::hosting

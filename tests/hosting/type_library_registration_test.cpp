// The type library's entries, as RegisterTypeLib makes and UnRegisterTypeLib removes them.
#include <gtest/gtest.h>

#include "fake_registry_tree.h"
#include "kestro/agent/identifiers.h"
#include "kestro/hosting/type_library_registration.h"

namespace kestro::hosting {
namespace {

using testing::FakeRegistryTree;

// Reads one value, the key's default one when name is empty. The marker text keeps a missing value
// apart from one that is present but empty.
std::string Value(FakeRegistryTree& tree, const std::string& key, const std::string& name = "") {
    std::string text;
    return tree.GetString(key, name, text) == 0 ? text : "<absent>";
}

TEST(TypeLibraryRegistration, WritesTheLibraryAndInterfaceEntries) {
    FakeRegistryTree tree;
    const std::string path = "/opt/kestro/lib/libKestroAgent.so";
    ASSERT_EQ(RegisterTypeLibrary(tree, path, HelpDirectoryOf(path)), S_OK);
    const std::string lib = std::string("TypeLib\\") + agent::kLibidText + "\\1.0";
    const std::string itf = std::string("Interface\\") + agent::kIidIOTPLibText;
    EXPECT_EQ(Value(tree, lib), "KestroAgent 1.0 Type Library");
    EXPECT_EQ(Value(tree, lib + "\\0\\linux64"), path);
    EXPECT_EQ(Value(tree, lib + "\\FLAGS"), "0");
    EXPECT_EQ(Value(tree, lib + "\\HELPDIR"), "/opt/kestro/lib/");
    EXPECT_EQ(Value(tree, itf), "IOTPLib");
    EXPECT_EQ(Value(tree, itf + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Value(tree, itf + "\\TypeLib"), agent::kLibidText);
    EXPECT_EQ(Value(tree, itf + "\\TypeLib", "Version"), "1.0");
    // The path key that other code looks up must be the one that registration wrote, down to the
    // version and platform parts.
    EXPECT_EQ(TypeLibPathKey(), lib + "\\0\\linux64");

    UnregisterTypeLibrary(tree);
    EXPECT_FALSE(tree.KeyExists(std::string("TypeLib\\") + agent::kLibidText));
    EXPECT_FALSE(tree.KeyExists(itf));
    // Only the library's own subtree goes; the shared parent key stays for other libraries.
    EXPECT_TRUE(tree.KeyExists("TypeLib"));
}

TEST(TypeLibraryRegistration, UnregistrationLeavesWhatIsNotOurs) {
    FakeRegistryTree tree;
    const std::string libKey = std::string("TypeLib\\") + agent::kLibidText;
    const std::string itf = std::string("Interface\\") + agent::kIidIOTPLibText;
    ASSERT_EQ(RegisterTypeLibrary(tree, "/l/a.so", "/l/"), S_OK);
    // A second version under the same library id must keep that id's key alive when 1.0 is
    // removed.
    tree.CreateKey(libKey + "\\2.0");
    // Points the interface at another type library, as if a different product had registered it
    // since. Unregistration must then leave the whole interface key, because its TypeLib value no
    // longer names this library.
    tree.SetString(itf + "\\TypeLib", "", "{11111111-2222-3333-4444-555555555555}");
    UnregisterTypeLibrary(tree);
    EXPECT_FALSE(tree.KeyExists(libKey + "\\1.0"));
    EXPECT_TRUE(tree.KeyExists(libKey + "\\2.0"));
    EXPECT_TRUE(tree.KeyExists(itf));
    // And nothing registered at all is no error.
    FakeRegistryTree empty;
    UnregisterTypeLibrary(empty);
    EXPECT_TRUE(empty.Content().empty());
}

TEST(TypeLibraryRegistration, RefusedKeyAndEmptyPath) {
    FakeRegistryTree tree;
    tree.RefuseKey("Interface");
    EXPECT_EQ(RegisterTypeLibrary(tree, "/l/a.so", "/l/"), TYPE_E_REGISTRYACCESS);
    // The tree still refuses Interface here, so getting E_INVALIDARG shows that the empty path
    // takes precedence over the registry error.
    EXPECT_EQ(RegisterTypeLibrary(tree, "", ""), E_INVALIDARG);
}

// The directory is everything up to and including the last separator, which may be a slash, a
// backslash or a drive's colon. "C:K.DLL" therefore gives "C:", and a bare file name gives an
// empty string.
TEST(TypeLibraryRegistration, HelpDirectory) {
    EXPECT_EQ(HelpDirectoryOf("/a/b/c.so"), "/a/b/");
    EXPECT_EQ(HelpDirectoryOf("C:\\x\\K.DLL"), "C:\\x\\");
    EXPECT_EQ(HelpDirectoryOf("C:K.DLL"), "C:");
    EXPECT_EQ(HelpDirectoryOf("K.DLL"), "");
}

} // namespace
} // namespace kestro::hosting

// The registration script parser: the script the library carries, substitution that cannot
// change the structure, and malformed text refused with a line and a reason.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestro/hosting/registration_script.h"

namespace kestro::hosting {
namespace {

std::string ReadShippedScript() {
    std::ifstream file(KESTRO_RGS_PATH, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(RegistrationScript, ParsesTheShippedScript) {
    RegistrationScript script;
    ScriptError error;
    // Fatal assertions here and on the sizes below stop the test before an index could run past
    // the end of a vector.
    ASSERT_TRUE(
        ParseRegistrationScript(ReadShippedScript(), {{"MODULE", "/p/lib/a.so"}}, script, error))
        << error.line << ": " << error.message;
    ASSERT_EQ(script.trees.size(), 1u);
    const auto& keys = script.trees[0].keys;
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].name, "KestroAgent.OTPLib.1");
    EXPECT_EQ(keys[0].defaultValue.text, "OTPLib Class");
    EXPECT_EQ(keys[2].name, "CLSID");
    // NoRemove goes with CLSID surviving unregistration in the registrar tests, since other
    // classes live under the same key.
    EXPECT_EQ(keys[2].flag, KeyFlag::NoRemove);
    ASSERT_EQ(keys[2].subkeys.size(), 1u);
    const ScriptKey& classKey = keys[2].subkeys[0];
    // ForceRemove goes with the class key being rebuilt at each registration, which drops stale
    // subkeys.
    EXPECT_EQ(classKey.flag, KeyFlag::ForceRemove);
    ASSERT_EQ(classKey.subkeys.size(), 5u);
    EXPECT_EQ(classKey.subkeys[2].name, "Programmable");
    EXPECT_EQ(classKey.subkeys[2].flag, KeyFlag::ForceRemove);
    // The separate flag tells a key without a default value from one whose default is an empty
    // string.
    EXPECT_FALSE(classKey.subkeys[2].hasDefault);
    const ScriptKey& server = classKey.subkeys[3];
    EXPECT_EQ(server.defaultValue.text, "/p/lib/a.so");
    ASSERT_EQ(server.values.size(), 1u);
    EXPECT_EQ(server.values[0].name, "ThreadingModel");
    EXPECT_EQ(server.values[0].text, "Apartment");
}

TEST(RegistrationScript, SubstitutionNeverChangesTheStructure) {
    // Quote, braces, equals sign and percent all mean something in script text. Pasting the path
    // in before parsing would end the string early, so the replacement must go into a string
    // already delimited.
    const std::string odd = "/tmp/it's } { = %x";
    RegistrationScript script;
    ScriptError error;
    // Inside quotes a doubled percent gives one percent and a doubled quote gives one quote, so
    // '100%% ''q''' is read as 100% 'q'.
    ASSERT_TRUE(ParseRegistrationScript("HKCR { k = s '%MODULE%' { val v = s '100%% ''q''' } }",
                                        {{"MODULE", odd}}, script, error))
        << error.message;
    const ScriptKey& key = script.trees[0].keys[0];
    EXPECT_EQ(key.defaultValue.text, odd);
    ASSERT_EQ(key.values.size(), 1u);
    EXPECT_EQ(key.values[0].text, "100% 'q'");
    EXPECT_TRUE(key.subkeys.empty());
}

TEST(RegistrationScript, NumbersAndRoots) {
    RegistrationScript script;
    ScriptError error;
    // Covers a long root name, a lowercase short one, a hexadecimal number (0x10 is 16) and the
    // largest 32-bit value, 4294967295. One more is refused in the malformed cases.
    ASSERT_TRUE(ParseRegistrationScript(
        "HKEY_CURRENT_USER { a = d '0x10' }\nhkcr { b { val n = d '4294967295' } }", {}, script,
        error))
        << error.message;
    ASSERT_EQ(script.trees.size(), 2u);
    EXPECT_EQ(script.trees[0].root, ScriptRoot::CurrentUser);
    EXPECT_EQ(script.trees[0].keys[0].defaultValue.number, 16u);
    EXPECT_EQ(script.trees[1].keys[0].values[0].number, 4294967295u);
}

TEST(RegistrationScript, RefusesMalformedText) {
    struct Case {
        const char* name;
        std::string text;
        unsigned line;
    };
    // Nests kMaxKeyDepth + 1 keys, one over the limit, then closes those keys and the root with
    // kMaxKeyDepth + 2 braces. With a limit of 3 that is 4 keys and 5 closing braces, so depth is
    // the only fault.
    std::string deep = "HKCR {";
    for (unsigned i = 0; i <= kMaxKeyDepth; ++i)
        deep += " k {";
    for (unsigned i = 0; i <= kMaxKeyDepth + 1; ++i)
        deep += " }";
    const Case cases[] = {
        {"root without braces", "HKCR", 1},
        {"missing closing brace", "HKCR {\n a = s 'x'\n", 3},
        {"unknown root", "HKLM { a }", 1},
        {"unterminated string", "HKCR { a = s 'x }", 1},
        {"string across lines", "HKCR { a = s 'x\n' }", 1},
        {"unknown value type", "HKCR { a = b '00' }", 1},
        {"value without quotes", "HKCR { a = s x }", 1},
        {"value missing", "HKCR { a = }", 1},
        {"unknown replacement", "HKCR { a = s '%HOME%' }", 1},
        {"open replacement", "HKCR {\n\n a = s '%MODULE' }", 3},
        {"backslash in a key name", "HKCR { 'a\\b' }", 1},
        {"val without a name", "HKCR { a { val = s 'x' } }", 1},
        {"val without a value", "HKCR { a { val v } }", 1},
        {"bad number", "HKCR { a = d '12x' }", 1},
        {"number too large", "HKCR { a = d '4294967296' }", 1},
        {"control character", "HKCR { a\x01 }", 1},
        {"embedded NUL", std::string("HKCR { a\0b }", 12), 1},
        {"stray closing brace", "HKCR { } }", 1},
        {"flag without a key", "HKCR { ForceRemove }", 1},
        {"too deep", deep, 1},
        {"too large", "HKCR { a = s '" + std::string(kMaxScriptSize, 'x') + "' }", 1},
        {"long word", "HKCR { " + std::string(kMaxKeyNameSize + 1, 'k') + " }", 1},
    };
    for (const auto& c : cases) {
        RegistrationScript script;
        ScriptError error;
        EXPECT_FALSE(ParseRegistrationScript(c.text, {{"MODULE", "/m"}}, script, error)) << c.name;
        EXPECT_FALSE(error.message.empty()) << c.name;
        EXPECT_EQ(error.line, c.line) << c.name << ": " << error.message;
        // A refused script must leave no partial trees behind, even when earlier entries were well
        // formed.
        EXPECT_TRUE(script.trees.empty()) << c.name;
    }
}

TEST(RegistrationScript, EveryPrefixOfTheShippedScriptFailsCleanly) {
    // Cutting the text anywhere must give an error or a valid prefix, never a read past the end.
    const std::string text = ReadShippedScript();
    // Starts with the empty text and stops one character short of the whole. Success is allowed
    // because a cut may remove only trailing characters after the last brace.
    for (std::size_t length = 0; length < text.size(); ++length) {
        // The copy ends exactly at the cut, so the parser cannot run on into the rest of the
        // script unnoticed.
        std::string cut = text.substr(0, length);
        RegistrationScript script;
        ScriptError error;
        if (!ParseRegistrationScript(cut, {{"MODULE", "/m"}}, script, error)) {
            EXPECT_FALSE(error.message.empty()) << length;
        }
    }
}

} // namespace
} // namespace kestro::hosting

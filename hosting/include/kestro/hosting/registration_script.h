// The registration script: the registrar's text form of registry entries ("HKCR { key = s 'x'
// { val name = s 'y' } }") that the library carries and replays on registration. Keys may be
// marked ForceRemove (deleted with their subtree before they are written), NoRemove (never
// removed) or Delete (removed on registration, nothing else). Tokens %NAME% in names and
// strings are replaced after the text is split into tokens, so a replacement can never change
// the script's structure; "%%" stands for one '%'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::hosting {

enum class ScriptRoot { ClassesRoot, CurrentUser };
enum class KeyFlag { None, ForceRemove, NoRemove, Delete };
enum class ValueType { String, Dword };

struct ScriptValue {
    std::string name; // empty: the key's default value
    ValueType type = ValueType::String;
    std::string text;         // String
    std::uint32_t number = 0; // Dword
};

struct ScriptKey {
    std::string name;
    KeyFlag flag = KeyFlag::None;
    bool hasDefault = false;
    ScriptValue defaultValue;
    std::vector<ScriptValue> values; // named values ("val")
    std::vector<ScriptKey> subkeys;
};

struct ScriptTree {
    ScriptRoot root = ScriptRoot::ClassesRoot;
    std::vector<ScriptKey> keys;
};

struct RegistrationScript {
    std::vector<ScriptTree> trees;
};

using Substitutions = std::vector<std::pair<std::string, std::string>>;

struct ScriptError {
    unsigned line = 0;
    std::string message;
};

// Limits that keep a damaged script from costing more than a real one could.
inline constexpr std::size_t kMaxScriptSize = 64 * 1024;
inline constexpr unsigned kMaxKeyDepth = 16;
inline constexpr std::size_t kMaxKeyNameSize = 255;
inline constexpr std::size_t kMaxValueSize = 8192;

// Parses text into out. On failure returns false and says where and why in error; out is then
// left empty. Never reads outside text.
bool ParseRegistrationScript(std::string_view text, const Substitutions& substitutions,
                             RegistrationScript& out, ScriptError& error);

} // namespace kestro::hosting

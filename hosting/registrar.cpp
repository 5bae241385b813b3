/*
 * Applies a parsed registration script to the registry trees, or takes its entries back out. The
 * script is parsed in full before a tree is touched, so a malformed one changes nothing.
 * Registration goes from parent to child and stops at the first key that fails; the removal that
 * unregistering uses then runs over the whole script. Removal goes in reverse order, children
 * before parents.
 */
#include "kestro/hosting/registrar.h"

namespace kestro::hosting {

namespace {

std::string Child(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "\\" + name;
}

void SetValue(RegistryTree& tree, const std::string& path, const ScriptValue& value) {
    // A value that cannot be set is passed over: the key it belongs to is what matters.
    if (value.type == ValueType::String)
        tree.SetString(path, value.name, value.text);
    else
        tree.SetDword(path, value.name, value.number);
}

bool RegisterKey(RegistryTree& tree, const std::string& parent, const ScriptKey& key) {
    std::string path = Child(parent, key.name);
    // A key that was already absent counts as deleted; only one that survives the attempt is a
    // failure.
    if (key.flag == KeyFlag::Delete)
        return tree.DeleteTree(path) == platform::kErrorSuccess || !tree.KeyExists(path);
    // Clears out an earlier subtree before the key is created anew. The result is ignored because
    // there may be none to delete.
    if (key.flag == KeyFlag::ForceRemove)
        tree.DeleteTree(path);
    if (tree.CreateKey(path) != platform::kErrorSuccess)
        return false;
    if (key.hasDefault)
        SetValue(tree, path, key.defaultValue);
    for (const auto& value : key.values)
        SetValue(tree, path, value);
    for (const auto& subkey : key.subkeys)
        if (!RegisterKey(tree, path, subkey))
            return false;
    return true;
}

void UnregisterKey(RegistryTree& tree, const std::string& parent, const ScriptKey& key) {
    std::string path = Child(parent, key.name);
    // During a rollback this also passes over the keys that registration never got to create.
    if (key.flag == KeyFlag::Delete || !tree.KeyExists(path))
        return;
    for (auto it = key.subkeys.rbegin(); it != key.subkeys.rend(); ++it)
        UnregisterKey(tree, path, *it);
    for (const auto& value : key.values)
        tree.DeleteValue(path, value.name);
    // The key itself stays, but its scripted subkeys and named values have been dealt with by now.
    if (key.flag == KeyFlag::NoRemove)
        return;
    // A subkey left at this point, be it marked NoRemove or added from elsewhere, keeps its parent
    // in place.
    std::uint32_t subkeys = 0;
    if (tree.CountSubkeys(path, subkeys) == platform::kErrorSuccess && subkeys == 0)
        tree.DeleteKey(path);
}

} // namespace

HRESULT RegisterEntries(const RegistrationScript& script, const TreeForRoot& trees) {
    for (const auto& scriptTree : script.trees) {
        RegistryTree* tree = trees(scriptTree.root);
        bool written = tree != nullptr;
        for (std::size_t i = 0; written && i < scriptTree.keys.size(); ++i)
            written = RegisterKey(*tree, "", scriptTree.keys[i]);
        if (!written) {
            UnregisterEntries(script, trees);
            return DISP_E_EXCEPTION;
        }
    }
    return S_OK;
}

void UnregisterEntries(const RegistrationScript& script, const TreeForRoot& trees) {
    for (auto tree = script.trees.rbegin(); tree != script.trees.rend(); ++tree) {
        RegistryTree* target = trees(tree->root);
        if (!target)
            continue;
        for (auto key = tree->keys.rbegin(); key != tree->keys.rend(); ++key)
            UnregisterKey(*target, "", *key);
    }
}

HRESULT RunRegistrationScript(std::string_view text, const Substitutions& substitutions,
                              bool registering, const TreeForRoot& trees, ScriptError* error) {
    RegistrationScript script;
    ScriptError parseError;
    if (!ParseRegistrationScript(text, substitutions, script, parseError)) {
        if (error)
            *error = parseError;
        return DISP_E_EXCEPTION;
    }
    if (registering)
        return RegisterEntries(script, trees);
    UnregisterEntries(script, trees);
    return S_OK;
}

} // namespace kestro::hosting

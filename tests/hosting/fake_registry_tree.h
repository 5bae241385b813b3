// An in-memory registry root for the registrar's tests: keys by path (case-insensitive), string
// and number values as text, and keys that can be made to refuse creation.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "kestro/hosting/registry_tree.h"

namespace kestro::hosting::testing {

// The tree is a flat map from full lower-case path to values; parent and child are related only by
// path prefix. Every lookup therefore has to go through Lower.
class FakeRegistryTree final : public RegistryTree {
  public:
    using Values = std::map<std::string, std::string>;

    // CreateKey of this path (and of anything below it) fails with access denied.
    void RefuseKey(const std::string& path) { refused_.insert(Lower(path)); }

    long CreateKey(const std::string& path) override {
        std::string lower = Lower(path);
        // The refusal is checked before anything is inserted, so a refused path leaves no parent
        // keys behind. The added backslash keeps the match to whole levels: refusing "a\b" covers
        // "a\b\c" but not "a\bc".
        for (const auto& refused : refused_)
            if (lower == refused || lower.rfind(refused + "\\", 0) == 0)
                return platform::kErrorAccessDenied;
        // Every level above exists too.
        for (std::size_t pos = lower.find('\\'); pos != std::string::npos;
             pos = lower.find('\\', pos + 1))
            keys_[lower.substr(0, pos)];
        // Indexing inserts an empty key if there is none and leaves the values of an existing key
        // alone.
        keys_[lower];
        return 0;
    }
    bool KeyExists(const std::string& path) override { return keys_.count(Lower(path)) != 0; }
    // Removes the key and everything below it. A path that does not exist also gives 0.
    long DeleteTree(const std::string& path) override {
        std::string lower = Lower(path);
        std::erase_if(keys_, [&](const auto& entry) {
            return entry.first == lower || entry.first.rfind(lower + "\\", 0) == 0;
        });
        return 0;
    }
    long DeleteKey(const std::string& path) override {
        if (!KeyExists(path))
            return platform::kErrorFileNotFound;
        std::uint32_t count = 0;
        // A key with subkeys is refused, so callers have to delete from the bottom up or use
        // DeleteTree.
        CountSubkeys(path, count);
        if (count != 0)
            return platform::kErrorAccessDenied;
        keys_.erase(Lower(path));
        return 0;
    }
    long CountSubkeys(const std::string& path, std::uint32_t& count) override {
        std::string prefix = Lower(path) + "\\";
        if (!KeyExists(path))
            return platform::kErrorFileNotFound;
        // Only direct children count: below "a", the key "a\b" counts, but "a\b\c" has a further
        // backslash after the prefix and does not. The output is left alone when the key is
        // missing.
        count = 0;
        for (const auto& [key, values] : keys_)
            if (key.rfind(prefix, 0) == 0 && key.find('\\', prefix.size()) == std::string::npos)
                ++count;
        return 0;
    }
    long SetString(const std::string& path, const std::string& name,
                   const std::string& text) override {
        // Writing a value never creates its key; CreateKey must have come first.
        auto key = keys_.find(Lower(path));
        if (key == keys_.end())
            return platform::kErrorFileNotFound;
        key->second[Lower(name)] = text;
        return 0;
    }
    long SetDword(const std::string& path, const std::string& name, std::uint32_t number) override {
        // Numbers share the string storage behind a prefix, so 5 is kept, and read back by
        // GetString, as "dword:5".
        return SetString(path, name, "dword:" + std::to_string(number));
    }
    long GetString(const std::string& path, const std::string& name, std::string& text) override {
        auto key = keys_.find(Lower(path));
        if (key == keys_.end())
            return platform::kErrorFileNotFound;
        auto value = key->second.find(Lower(name));
        if (value == key->second.end())
            return platform::kErrorFileNotFound;
        text = value->second;
        return 0;
    }
    long DeleteValue(const std::string& path, const std::string& name) override {
        auto key = keys_.find(Lower(path));
        // The condition itself does the erasing; a missing key and a missing value give the same
        // error.
        if (key == keys_.end() || key->second.erase(Lower(name)) == 0)
            return platform::kErrorFileNotFound;
        return 0;
    }

    // The whole content: key paths (lower case) and their values.
    const std::map<std::string, Values>& Content() const { return keys_; }

    // Passing unsigned char matters, because std::tolower is undefined for negative char values.
    static std::string Lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }

  private:
    std::map<std::string, Values> keys_;
    std::set<std::string> refused_;
};

} // namespace kestro::hosting::testing

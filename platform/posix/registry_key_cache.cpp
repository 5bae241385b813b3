/*
 * Finds key ids in a hash map by parent and case-folded name, and keeps beside it a set of ids
 * known to exist.
 */
#include "registry_key_cache.h"

#include <utility>

namespace kestro::platform::posix {

void KeyCache::MakeKey(sqlite3_int64 parent, std::string_view name, std::string& key) {
    // The parent's bytes come first at a fixed width, so the same name under two parents makes two
    // different keys.
    key.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
    for (char c : name)
        key.push_back(FoldNameCase(c));
}

sqlite3_int64 KeyCache::Find(sqlite3_int64 parent, std::string_view name) const {
    MakeKey(parent, name, lookup_);
    auto it = children_.find(lookup_);
    return it == children_.end() ? -1 : it->second;
}

void KeyCache::Remember(sqlite3_int64 parent, std::string_view name, sqlite3_int64 id) {
    std::string key;
    MakeKey(parent, name, key);
    children_[std::move(key)] = id;
    existing_.insert(id);
}

} // namespace kestro::platform::posix

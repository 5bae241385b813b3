// Key ids by parent and name, so that a path already walked is not looked up again while the
// database stays unchanged.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kestro::platform::posix {

// Key and value names compare as the store's NOCASE collation does: ASCII letters only.
inline char FoldNameCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Key ids by parent and name, valid while the database is unchanged.
class KeyCache {
  public:
    // The child's id, or -1 when not known.
    sqlite3_int64 Find(sqlite3_int64 parent, std::string_view name) const;
    void Remember(sqlite3_int64 parent, std::string_view name, sqlite3_int64 id);
    bool Exists(sqlite3_int64 id) const { return existing_.count(id) != 0; }
    void MarkExisting(sqlite3_int64 id) { existing_.insert(id); }
    void Clear() {
        children_.clear();
        existing_.clear();
    }

  private:
    static void MakeKey(sqlite3_int64 parent, std::string_view name, std::string& key);
    std::unordered_map<std::string, sqlite3_int64> children_;
    // Where a lookup's key is made: the lookups of a path run under the store's lock, one at a
    // time, and keep its room from one to the next.
    mutable std::string lookup_;
    std::unordered_set<sqlite3_int64> existing_;
};

} // namespace kestro::platform::posix

/*
 * Implements RegistryTree over one root of the platform registry, with all paths relative to that
 * root. Each method that needs a key opens it by path, holds it in an OpenKey for the length of
 * the call and hands back the registry's own error code, so no opened key outlives a call. The
 * value setters open a key but do not create it, which means CreateKey has to come first.
 * OpenRegistryTree gives the caller sole ownership of the tree.
 */
#include "kestro/hosting/registry_tree.h"

#include <vector>

namespace kestro::hosting {

namespace {

using namespace kestro::platform;

// Closes an open key when it goes out of scope.
class OpenKey {
  public:
    OpenKey() = default;
    ~OpenKey() {
        if (key_)
            RegistryClose(key_);
    }
    // A copy would own the same handle, and the key would be closed twice.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    // Handed to one open or create call per object: a second call would overwrite the first handle
    // without closing it.
    RegistryKey* out() { return &key_; }
    RegistryKey get() const { return key_; }

  private:
    RegistryKey key_ = nullptr;
};

class PlatformRegistryTree final : public RegistryTree {
  public:
    explicit PlatformRegistryTree(RegistryRoot root) : root_(RegistryRootKey(root)) {}

    long CreateKey(const std::string& path) override {
        OpenKey key;
        return RegistryCreate(root_, path.c_str(), key.out());
    }

    // Any error from opening counts as absent, not just a missing key.
    bool KeyExists(const std::string& path) override {
        OpenKey key;
        return RegistryOpen(root_, path.c_str(), key.out()) == kErrorSuccess;
    }

    // Deletes depth first. For A holding A\B holding A\B\C the order is A\B\C, A\B, A. A missing
    // key counts as success, so a repeated call does no harm. The first failure ends the work, and
    // what was deleted before it stays deleted.
    long DeleteTree(const std::string& path) override {
        if (!KeyExists(path))
            return kErrorSuccess;
        // Collect the names first: deleting while enumerating would shift the indexes.
        std::vector<std::string> children;
        {
            // The inner scope closes this key before the recursion and before the key itself is
            // deleted.
            OpenKey key;
            long rc = RegistryOpen(root_, path.c_str(), key.out());
            if (rc != kErrorSuccess)
                return rc;
            char name[256];
            for (std::uint32_t i = 0;; ++i) {
                rc = RegistryEnumKey(key.get(), i, name, sizeof name);
                if (rc == kErrorNoMoreItems)
                    break;
                if (rc != kErrorSuccess)
                    return rc;
                children.emplace_back(name);
            }
        }
        for (const auto& child : children) {
            long rc = DeleteTree(path + "\\" + child);
            if (rc != kErrorSuccess)
                return rc;
        }
        return DeleteKey(path);
    }

    long DeleteKey(const std::string& path) override {
        return RegistryDeleteKey(root_, path.c_str());
    }

    // The count is left untouched when the key cannot be opened, so callers check the result
    // first.
    long CountSubkeys(const std::string& path, std::uint32_t& count) override {
        OpenKey key;
        long rc = RegistryOpen(root_, path.c_str(), key.out());
        if (rc != kErrorSuccess)
            return rc;
        std::uint32_t values = 0;
        return RegistryQueryInfo(key.get(), &count, &values);
    }

    long SetString(const std::string& path, const std::string& name,
                   const std::string& text) override {
        OpenKey key;
        long rc = RegistryOpen(root_, path.c_str(), key.out());
        if (rc != kErrorSuccess)
            return rc;
        // REG_SZ data carries its terminator, as the Windows registry stores it.
        return RegistrySetValue(key.get(), name.c_str(), kRegSz,
                                reinterpret_cast<const unsigned char*>(text.c_str()),
                                static_cast<std::uint32_t>(text.size() + 1));
    }

    long SetDword(const std::string& path, const std::string& name, std::uint32_t number) override {
        OpenKey key;
        long rc = RegistryOpen(root_, path.c_str(), key.out());
        if (rc != kErrorSuccess)
            return rc;
        // REG_DWORD is stored low byte first. Shifting gives that order on any host: 0x01020304
        // becomes 04 03 02 01.
        unsigned char bytes[4] = {
            static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
            static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
        return RegistrySetValue(key.get(), name.c_str(), kRegDword, bytes, 4);
    }

    long GetString(const std::string& path, const std::string& name, std::string& text) override {
        // Cleared up front, so every failure leaves an empty string.
        text.clear();
        OpenKey key;
        long rc = RegistryOpen(root_, path.c_str(), key.out());
        if (rc != kErrorSuccess)
            return rc;
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        // The null buffer asks only for type and size; the second query below fetches the data.
        rc = RegistryQueryValue(key.get(), name.c_str(), &type, nullptr, &size);
        if (rc != kErrorSuccess)
            return rc;
        if (type != kRegSz)
            return kErrorFileNotFound;
        std::vector<unsigned char> data(size);
        rc = RegistryQueryValue(key.get(), name.c_str(), &type, data.data(), &size);
        if (rc != kErrorSuccess)
            return rc;
        data.resize(size);
        // The scan is bounded by the data as well as by a null, so a value stored without a
        // terminator is not read past its end. Three bytes "ab" plus null give length 2.
        std::size_t length = 0;
        while (length < data.size() && data[length] != 0)
            ++length;
        text.assign(reinterpret_cast<const char*>(data.data()), length);
        return kErrorSuccess;
    }

    long DeleteValue(const std::string& path, const std::string& name) override {
        OpenKey key;
        long rc = RegistryOpen(root_, path.c_str(), key.out());
        if (rc != kErrorSuccess)
            return rc;
        return RegistryDeleteValue(key.get(), name.c_str());
    }

  private:
    RegistryKey root_;
};

} // namespace

std::unique_ptr<RegistryTree> OpenRegistryTree(platform::RegistryRoot root) {
    return std::make_unique<PlatformRegistryTree>(root);
}

} // namespace kestro::hosting

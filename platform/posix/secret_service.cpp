/*
 * Looks up, stores and clears one hex-encoded key per directory in the desktop keyring, through C
 * functions resolved at run time. Each of the three key operations first asks SessionBusConfigured
 * and then Secret(), and gives up before any keyring call when either says no. All three address
 * the item by the same attributes, application, purpose and home, so a key stored under one
 * directory string is found or cleared only with that identical string. Failures arrive through a
 * GErrorView pointer that must start null and is freed here once set. The function table, filled
 * once, is the only state kept between calls.
 */
#include "secret_service.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

// libsecret's "simple password" calls, declared here rather than through its headers: those pull
// in GLib's, and the library itself is opened only when a session bus is there to talk to. The
// layouts are libsecret 0.18 and later (SecretSchema has been frozen since).
namespace kestro::platform::posix {
namespace {

struct SecretSchemaAttribute {
    const char* name;
    int type; // SECRET_SCHEMA_ATTRIBUTE_STRING = 0
};

// The library reads this struct through a pointer, so field order, types and the array size of 32
// form a binary contract: changing one shifts whatever follows it.
struct SecretSchema {
    const char* name;
    int flags; // SECRET_SCHEMA_NONE = 0
    SecretSchemaAttribute attributes[32];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

struct GErrorView; // only ever freed

using StoreFn = int (*)(const SecretSchema*, const char* collection, const char* label,
                        const char* password, void* cancellable, GErrorView** error, ...);
using LookupFn = char* (*)(const SecretSchema*, void* cancellable, GErrorView** error, ...);
using ClearFn = int (*)(const SecretSchema*, void* cancellable, GErrorView** error, ...);
using FreePasswordFn = void (*)(char*);
using FreeErrorFn = void (*)(GErrorView*);

// Callers test ok() rather than single pointers, so a library that lacks even one of the five
// symbols is treated like one that is not installed.
struct Library {
    StoreFn store = nullptr;
    LookupFn lookup = nullptr;
    ClearFn clear = nullptr;
    FreePasswordFn freePassword = nullptr;
    FreeErrorFn freeError = nullptr;
    bool ok() const { return store && lookup && clear && freePassword && freeError; }
};

// Opened once and kept: GLib cannot be unloaded from a process.
const Library& Secret() {
    static Library library;
    static std::once_flag once;
    // Concurrent first callers wait here until the table is filled, so none sees it half done. A
    // failed dlopen uses up the one run as well: the pointers stay null and the library is not
    // tried again in this process.
    std::call_once(once, [] {
        // RTLD_NOW makes an unresolvable dependency fail here, where it can be reported, and not
        // in the middle of a later call. RTLD_LOCAL keeps the library's symbols out of the host's
        // own symbol lookup.
        void* handle = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        library.store = reinterpret_cast<StoreFn>(dlsym(handle, "secret_password_store_sync"));
        library.lookup = reinterpret_cast<LookupFn>(dlsym(handle, "secret_password_lookup_sync"));
        library.clear = reinterpret_cast<ClearFn>(dlsym(handle, "secret_password_clear_sync"));
        library.freePassword =
            reinterpret_cast<FreePasswordFn>(dlsym(handle, "secret_password_free"));
        // GLib's, found through libsecret's own dependencies.
        library.freeError = reinterpret_cast<FreeErrorFn>(dlsym(handle, "g_error_free"));
    });
    return library;
}

// Lookups match the schema name as well as the attributes, so renaming either leaves keys already
// stored unfound. The entry with a null name ends the attribute list.
const SecretSchema kSchema = {"org.kestro.DataProtectionKey",
                              0,
                              {{"application", 0}, {"purpose", 0}, {"home", 0}, {nullptr, 0}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

constexpr const char kApplication[] = "kestro";
constexpr const char kPurpose[] = "data-protection";

// Keys are kept as hexadecimal text: the simple password calls store UTF-8 strings.
void ToHex(const unsigned char* bytes, std::size_t len, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first, so 0xA7 becomes "a7". The caller's buffer must
    // hold 2 * len + 1 characters, the last for the terminator.
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * len] = 0;
}

// Upper-case digits give -1 too: ToHex writes lower case only, so FromHex refuses text with 'A' to
// 'F'.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The exact length is required before the loop, which keeps every index inside text. When a bad
// digit turns up, the bytes before it are already written, so out is meaningful only after true.
bool FromHex(const char* text, unsigned char* out, std::size_t len) {
    if (std::strlen(text) != 2 * len)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

} // namespace

bool SessionBusConfigured() {
    // An address in the environment is taken as it stands, without connecting to it. The socket is
    // looked for only when the variable is unset or empty.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    // The per-user bus of a systemd login session, which GLib also finds by itself.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return false;
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    return stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

KeyringAnswer LookupKeyringKey(const std::string& userDir,
                               unsigned char (&key)[kSecretServiceKeyBytes]) {
    if (!SessionBusConfigured())
        return KeyringAnswer::Unreachable;
    const Library& secret = Secret();
    if (!secret.ok())
        return KeyringAnswer::Unreachable;
    GErrorView* error = nullptr;
    // The attributes are variadic name and value pairs, and the last nullptr ends them; without it
    // the library would read past the arguments.
    char* text = secret.lookup(&kSchema, nullptr, &error, "application", kApplication, "purpose",
                               kPurpose, "home", userDir.c_str(), nullptr);
    // A null text can mean a failure or a missing item, so error has to be examined first. With
    // the two tests swapped, a failed lookup would be reported as Absent.
    if (error) {
        secret.freeError(error);
        if (text)
            secret.freePassword(text);
        return KeyringAnswer::Unreachable;
    }
    if (!text)
        return KeyringAnswer::Absent;
    // The result is held in ok so that text is freed whether or not it decodes. After a failed
    // decode key may be partly overwritten; callers may use it only on Found.
    const bool ok = FromHex(text, key, kSecretServiceKeyBytes);
    secret.freePassword(text); // wipes it
    // An item that holds something else is no key of ours; it is left alone.
    return ok ? KeyringAnswer::Found : KeyringAnswer::Unreachable;
}

bool StoreKeyringKey(const std::string& userDir,
                     const unsigned char (&key)[kSecretServiceKeyBytes]) {
    if (!SessionBusConfigured())
        return false;
    const Library& secret = Secret();
    if (!secret.ok())
        return false;
    // Two digits per byte and the terminator: 65 characters for a 32-byte key.
    char text[2 * kSecretServiceKeyBytes + 1];
    ToHex(key, kSecretServiceKeyBytes, text);
    const std::string label = "Kestro token data protection key (" + userDir + ")";
    GErrorView* error = nullptr;
    // The null collection stands for the default keyring. The attributes must stay equal to those
    // in LookupKeyringKey and ClearKeyringKey, or the stored item could be neither read back nor
    // removed.
    const int stored =
        secret.store(&kSchema, nullptr, label.c_str(), text, nullptr, &error, "application",
                     kApplication, "purpose", kPurpose, "home", userDir.c_str(), nullptr);
    // The text is as secret as the key, so it is wiped before the outcome is looked at, on success
    // and failure alike. A plain memset could be dropped by the optimizer, as text is not read
    // again.
    explicit_bzero(text, sizeof text);
    if (error)
        secret.freeError(error);
    return stored && !error;
}

bool ClearKeyringKey(const std::string& userDir) {
    if (!SessionBusConfigured())
        return false;
    const Library& secret = Secret();
    if (!secret.ok())
        return false;
    GErrorView* error = nullptr;
    // The return value is ignored because it is also false when nothing matched. Only error marks
    // a failure, which is why clearing an absent item still gives true.
    secret.clear(&kSchema, nullptr, &error, "application", kApplication, "purpose", kPurpose,
                 "home", userDir.c_str(), nullptr);
    if (error) {
        secret.freeError(error);
        return false;
    }
    return true;
}

} // namespace kestro::platform::posix

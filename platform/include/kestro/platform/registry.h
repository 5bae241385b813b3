// The registry: a tree of keys holding named, typed values, per user (CurrentUser) and for the
// class registry (ClassesRoot). A thin seam over the Windows registry; elsewhere a per-user
// database with the same semantics. Key and value names compare case-insensitively; paths use
// backslashes. Results are Windows error numbers (0 is success).
#pragma once

#include <cstdint>

namespace kestro::platform {

enum class RegistryRoot { CurrentUser, ClassesRoot };

// An open key. A root key is always open and needs no close.
struct RegistryKeyHandle;
using RegistryKey = RegistryKeyHandle*;
RegistryKey RegistryRootKey(RegistryRoot root);

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidHandle = 6;
inline constexpr long kErrorWriteProtect = 19;
inline constexpr long kErrorLockViolation = 33;
inline constexpr long kErrorOutOfMemory = 14;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorDiskFull = 112;
inline constexpr long kErrorMoreData = 234;
inline constexpr long kErrorNoMoreItems = 259;
inline constexpr long kErrorBadDatabase = 1009;
inline constexpr long kErrorCantOpen = 1011;
inline constexpr long kErrorCantWrite = 1013;
inline constexpr long kErrorKeyDeleted = 1018;

// Opens an existing key below parent (an empty or null subkey opens parent again).
long RegistryOpen(RegistryKey parent, const char* subkey, RegistryKey* out);
// Opens subkey below parent, creating every missing level.
long RegistryCreate(RegistryKey parent, const char* subkey, RegistryKey* out);
void RegistryClose(RegistryKey key);

// Reads a value (null or empty name: the key's default value). data may be null to ask for the
// size. On entry *size is the capacity; on return the value's size. kErrorMoreData when the value
// does not fit (nothing is copied then); kErrorFileNotFound when there is no such value.
long RegistryQueryValue(RegistryKey key, const char* name, std::uint32_t* type, unsigned char* data,
                        std::uint32_t* size);
// One value asked for by RegistryQueryValues: on entry its name, where its bytes go (null to ask
// for the size) and in size that room; on return result, type and size as RegistryQueryValue
// gives them for this value.
struct RegistryValueQuery {
    const char* name = nullptr;
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t type = kRegNone;
    long result = kErrorFileNotFound;
};

// Reads several values of subkey below parent (an empty or null subkey: parent itself) from one
// state of the store, as opening the key, a RegistryQueryValue for each and closing it again
// would. Returns the error of opening the key (the queries' results are then kErrorFileNotFound),
// else kErrorSuccess with each query's own result.
long RegistryQueryValues(RegistryKey parent, const char* subkey, RegistryValueQuery* queries,
                         std::uint32_t count);

// Sets a value of the given type with exactly size bytes, replacing any old one in one step.
long RegistrySetValue(RegistryKey key, const char* name, std::uint32_t type,
                      const unsigned char* data, std::uint32_t size);
// Deletes a value; kErrorFileNotFound when absent.
long RegistryDeleteValue(RegistryKey key, const char* name);

// Deletes subkey below parent, which must have no subkeys of its own (kErrorAccessDenied then).
long RegistryDeleteKey(RegistryKey parent, const char* subkey);
// The name of the index-th subkey (in a stable order); kErrorNoMoreItems past the last one.
// kErrorMoreData when name (capacity bytes with its NUL) is too small.
long RegistryEnumKey(RegistryKey key, std::uint32_t index, char* name, std::uint32_t capacity);
// The number of direct subkeys and of values of key.
long RegistryQueryInfo(RegistryKey key, std::uint32_t* subkeys, std::uint32_t* values);

} // namespace kestro::platform

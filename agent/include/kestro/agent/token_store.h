// The token store: the values SharedKey, EnvInfo and VMData under HKEY_CURRENT_USER
// Software\Kestro, and the four registry operations every method reaches it through. Each
// operation opens the key afresh, does one thing and closes it again; no handle outlives a call.
// The two records a passcode needs are read through one opening, from one state of the store.
//
// Values of the wrong size are never read past their end: a reader that takes a fixed number of
// bytes treats a shorter or a longer value as absent, so a damaged or foreign value can never
// pass for a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestro/agent/records.h"
#include "kestro/platform/registry.h"

namespace kestro::agent {

inline constexpr const char kStorePath[] = "Software\\Kestro";
inline constexpr const char kSharedKeyName[] = "SharedKey";
inline constexpr const char kEnvInfoName[] = "EnvInfo";
inline constexpr const char kVmDataName[] = "VMData";

// Values are read through a 512-byte scratch area: 1 to 511 bytes is a value, anything else
// (missing key or value, empty value, 512 bytes or more) the empty result.
inline constexpr std::size_t kReadScratchSize = 512;

// Reads a value into dest. When 1 to 511 bytes were read and they fit capacity, copies them
// (no terminator) and returns their count. Otherwise returns 0 with dest[0] = 0 (when capacity is
// not 0) and the other bytes of dest untouched.
std::size_t ReadRegistryValue(platform::RegistryRoot root, const char* subkey, const char* name,
                              unsigned char* dest, std::size_t capacity);

// Sets name as REG_BINARY with exactly len bytes. Does not create the key. Returns the error of
// opening the key or of the write; 0 on success.
long WriteRegistryBinary(platform::RegistryRoot root, const char* subkey, const char* name,
                         const unsigned char* data, std::size_t len);

// Deletes a value; an absent value is no error. Returns the error of opening the key, else 0.
long DeleteRegistryValue(platform::RegistryRoot root, const char* subkey, const char* name);

// Creates (or opens) each backslash-separated level of path under root, then confirms that the
// whole path opens. 0 when it does (also for an empty path), else the error code. Paths longer
// than 255 characters are refused with kErrorInvalidParameter.
long CreateRegistryPath(platform::RegistryRoot root, const char* path);

// Record readers over Software\Kestro. Each returns false (and leaves out zeroed) when the value
// is absent or not exactly its record size.
bool ReadEnvInfo(unsigned char out[kEnvInfoSize]);
// VMData: 48 bytes are the sealed record as older releases stored it; any other length is the
// protected form (platform::UnprotectData) and must open to 48 bytes. A form that does not open
// (damaged, or the store copied to another user or machine) is an absent record.
bool ReadVmData(unsigned char out[kVmDataSize]);
// VMData and EnvInfo as ReadVmData and ReadEnvInfo give them, both read from one state of the
// store. False when either is absent; an absent one is left zeroed.
bool ReadPasscodeRecords(unsigned char vmData[kVmDataSize], unsigned char envInfo[kEnvInfoSize]);
// The protected form VMData is written in. False (form empty) when protection failed.
bool ProtectVmData(const unsigned char vmData[kVmDataSize], std::vector<unsigned char>& form);
// SharedKey: 20 bytes are the seed itself; any other length is the protected form and is opened
// with platform::UnprotectData. A form that does not open, or does not open to 20 bytes, is an
// absent seed. The caller wipes out when done.
bool ReadSeed(unsigned char out[kSeedSize]);

// What a successful registration stores: creates Software\Kestro, writes SharedKey in its
// protected form, then EnvInfo. False when the seed could not be protected or any step failed;
// a registration that returns false must not report success.
bool StoreRegistration(const unsigned char seed[kSeedSize],
                       const unsigned char envInfo[kEnvInfoSize]);

} // namespace kestro::agent

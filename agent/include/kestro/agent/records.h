// The byte layouts of the token store's records and the small readers over them.
//
//   EnvInfo (26 bytes, ANSI text as the OTP server sent it, no terminator):
//     0..11 label (space-filled), 12 time-step code, 13 not interpreted (but digested),
//     14..15 passcode length, 16..17 second number, 18..25 date YYYYMMDD.
//   Seed record (46 bytes, the plaintext of VMData): 0..5 PIN, 6..25 seed, 26..45 SHA-1 of EnvInfo.
//   VMData (48 bytes): the seed record under aes_enc with the PIN key.
//   Key input (26 bytes, fed to gen_aes_key): 0..5 PIN, 6..25 the first 20 bytes of bstrKey.
//
// A PIN shorter than 6 bytes or a key shorter than 20 leaves the rest of its field as spaces,
// in the key input and in the seed record alike, so what sealed a record always opens it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::agent {

inline constexpr std::size_t kSeedSize = 20;
inline constexpr std::size_t kDigestSize = 20;
inline constexpr std::size_t kEnvInfoSize = 26;
inline constexpr std::size_t kPinFieldSize = 6;
inline constexpr std::size_t kKeyFieldSize = 20;
inline constexpr std::size_t kKeyInputSize = kPinFieldSize + kKeyFieldSize;             // 26
inline constexpr std::size_t kSeedRecordSize = kPinFieldSize + kSeedSize + kDigestSize; // 46
inline constexpr std::size_t kVmDataSize = 48;

inline constexpr std::size_t kEnvLabelOffset = 0;
inline constexpr std::size_t kEnvLabelSize = 12;
inline constexpr std::size_t kEnvTimeStepOffset = 12;
inline constexpr std::size_t kEnvLengthOffset = 14;
inline constexpr std::size_t kEnvSecondOffset = 16;
inline constexpr std::size_t kEnvDateOffset = 18;
inline constexpr std::size_t kEnvDateSize = 8;

inline constexpr std::size_t kRecordPinOffset = 0;
inline constexpr std::size_t kRecordSeedOffset = kPinFieldSize;               // 6
inline constexpr std::size_t kRecordDigestOffset = kPinFieldSize + kSeedSize; // 26

// Lays text (up to width bytes of it) into a field of width bytes; the rest stays spaces.
void FillField(unsigned char* field, std::size_t width, std::string_view text);

// The 26-byte key input for a PIN and a key, both in their ANSI form.
void BuildKeyInput(std::string_view pin, std::string_view key, unsigned char out[kKeyInputSize]);

// Reads exactly two characters as a signed decimal number: optional leading white space, an
// optional sign, then digits up to the first other character; no digit gives 0. "06" is 6, " 8"
// is 8, "x1" is 0.
int ReadTwoDigitField(const unsigned char field[2]);

// Seconds per passcode step for a time-step code: '1' 30, '2' 15, anything else 60.
int TimeStepSeconds(unsigned char code);

} // namespace kestro::agent

// The 26-byte token information record the server hands out with the seed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace otpd {

constexpr std::size_t kEnvInfoSize = 26;
using EnvInfo = std::array<std::uint8_t, kEnvInfoSize>;

struct EnvInfoFields {
    std::string label; // at most 12 bytes
    int step_seconds;  // 30, 15 or 60
    int digits;        // 6, 7 or 8
    int second_number; // 0 to 99
    std::string date;  // YYYYMMDD
};

// Lays the fields out as the token reads them: label space-padded, step code, '0', two-digit
// passcode length, two-digit second number, date. Nothing when a field does not fit.
std::optional<EnvInfo> make_env_info(const EnvInfoFields& fields, std::string& error);

// The token's reading of a record (whatever bytes it holds), so that the server's passcode check
// can never disagree with what the token computes.
int env_info_step_seconds(const EnvInfo& info);
int env_info_digits(const EnvInfo& info);
int env_info_two_digit(const EnvInfo& info, std::size_t offset);
// The label in UTF-8 without its filling spaces; bytes that are no code page 949 are shown as
// `printable` shows them, since a record written by hand may hold anything.
std::string env_info_label(const EnvInfo& info);

// Today's local date as YYYYMMDD.
std::string today_yyyymmdd();

// An 8-digit date with a month 01-12 and a day 01-31.
bool valid_yyyymmdd(const std::string& date);

} // namespace otpd

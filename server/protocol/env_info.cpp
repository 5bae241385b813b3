/*
 * Writes and reads the fixed 26-byte record: label in bytes 0 to 11, step code at 12, a constant
 * '0' at 13, digits at 14, second number at 16, date at 18 to 25. make_env_info checks each field
 * before it writes, so a refused input yields only an error message. The readers accept whatever
 * bytes they find and fall back to a usable value. Both sides share the offsets below, so a change
 * of layout must keep them in step.
 */
#include "protocol/env_info.h"

#include "protocol/cp949.h"
#include "protocol/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace otpd {

namespace {

constexpr std::size_t kLabelWidth = 12;
constexpr std::size_t kStepOffset = 12;
constexpr std::size_t kReservedOffset = 13;
constexpr std::size_t kDigitsOffset = 14;
constexpr std::size_t kSecondOffset = 16;
constexpr std::size_t kDateOffset = 18;

char step_code(int step_seconds) {
    switch (step_seconds) {
    case 30:
        return '1';
    case 15:
        return '2';
    case 60:
        return '3';
    default:
        return 0;
    }
}

} // namespace

std::optional<EnvInfo> make_env_info(const EnvInfoFields& fields, std::string& error) {
    // The label is measured and copied as bytes with no conversion here, while env_info_label
    // decodes them as code page 949.
    if (fields.label.size() > kLabelWidth || has_control_bytes(fields.label)) {
        error = "the label must be at most 12 bytes of printable text";
        return std::nullopt;
    }
    // The failure value is the number 0, not the character '0'.
    char code = step_code(fields.step_seconds);
    if (code == 0) {
        error = "the time step must be 30, 15 or 60";
        return std::nullopt;
    }
    if (fields.digits < 6 || fields.digits > 8) {
        error = "the passcode length must be 6, 7 or 8";
        return std::nullopt;
    }
    if (fields.second_number < 0 || fields.second_number > 99) {
        error = "the second number must be 0 to 99";
        return std::nullopt;
    }
    if (!valid_yyyymmdd(fields.date)) {
        error = "the date must be YYYYMMDD";
        return std::nullopt;
    }
    EnvInfo info;
    // Filling first pads a short label: "abc" leaves bytes 3 to 11 as spaces.
    info.fill(' ');
    std::memcpy(info.data(), fields.label.data(), fields.label.size());
    info[kStepOffset] = static_cast<std::uint8_t>(code);
    info[kReservedOffset] = '0';
    // Two digits and snprintf's NUL; the range checks above keep the numbers to two digits, and
    // only those are copied.
    char two[3];
    std::snprintf(two, sizeof two, "%02d", fields.digits);
    std::memcpy(info.data() + kDigitsOffset, two, 2);
    std::snprintf(two, sizeof two, "%02d", fields.second_number);
    std::memcpy(info.data() + kSecondOffset, two, 2);
    std::memcpy(info.data() + kDateOffset, fields.date.data(), 8);
    return info;
}

// Any byte but '1' and '2' reads as 60, so the result is never 0, which passcode_counter could not
// divide by.
int env_info_step_seconds(const EnvInfo& info) {
    switch (info[kStepOffset]) {
    case '1':
        return 30;
    case '2':
        return 15;
    default:
        return 60;
    }
}

// Parsing stops at the first non-digit: "7x" gives 7 and "x7" gives 0. Both offset and offset + 1
// must lie inside the record.
int env_info_two_digit(const EnvInfo& info, std::size_t offset) {
    char two[3] = {static_cast<char>(info[offset]), static_cast<char>(info[offset + 1]), 0};
    return static_cast<int>(std::strtol(two, nullptr, 10));
}

int env_info_digits(const EnvInfo& info) {
    int digits = env_info_two_digit(info, kDigitsOffset);
    // "07" gives 7, while "00" or "12" falls back to 6.
    return (digits >= 6 && digits <= 8) ? digits : 6;
}

std::string env_info_label(const EnvInfo& info) {
    std::string wire = trim_field(info.data(), kLabelWidth);
    return cp949_to_utf8(wire).value_or(printable(wire));
}

std::string today_yyyymmdd() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[48];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return date;
}

bool valid_yyyymmdd(const std::string& date) {
    // make_env_info copies exactly 8 bytes of the date, so the length must be exact.
    if (date.size() != 8) {
        return false;
    }
    for (char c : date) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    int month = std::atoi(date.substr(4, 2).c_str());
    int day = std::atoi(date.substr(6, 2).c_str());
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

} // namespace otpd

/*
 * Turns the stored token record into one line of text. DescribeToken reads the record into a local
 * buffer and passes it to FormatEnvInfo, which joins label and numbers as bytes, widens them, then
 * appends the date in pieces. Nothing is kept between calls.
 */
#include "kestro/agent/env_info_text.h"

#include <cstdio>
#include <string_view>

#include "kestro/agent/token_store.h"
#include "kestro/platform/codepage.h"

namespace kestro::agent {

namespace {

// 년, 월, 일 in code page 949.
constexpr std::string_view kYearWord = "\xB3\xE2";
constexpr std::string_view kMonthWord = "\xBF\xF9";
constexpr std::string_view kDayWord = "\xC0\xCF";

// The view points into envInfo without a terminator, so from + count must stay within the 8 date
// bytes.
std::string_view DateChars(const unsigned char* envInfo, std::size_t from, std::size_t count) {
    return {reinterpret_cast<const char*>(envInfo + kEnvDateOffset + from), count};
}

} // namespace

std::u16string FormatEnvInfo(const unsigned char envInfo[kEnvInfoSize]) {
    std::size_t labelLen = 0;
    // A full 12-byte label has no zero; the bound stops before the time-step code.
    while (labelLen < kEnvLabelSize && envInfo[kEnvLabelOffset + labelLen] != 0)
        ++labelLen;
    while (labelLen > 0 && envInfo[kEnvLabelOffset + labelLen - 1] == ' ')
        --labelLen;
    std::string head(reinterpret_cast<const char*>(envInfo + kEnvLabelOffset), labelLen);

    // At most 18 characters are written: 12 underscores and three two-character numbers.
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "___%d___%d___%d___",
                  TimeStepSeconds(envInfo[kEnvTimeStepOffset]),
                  ReadTwoDigitField(envInfo + kEnvLengthOffset),
                  ReadTwoDigitField(envInfo + kEnvSecondOffset));
    head += numbers;

    std::u16string text = platform::AnsiToWide(head);
    text += platform::AnsiToWide(DateChars(envInfo, 0, 4));
    text += platform::Cp949ToWide(kYearWord);
    text += u' ';
    text += platform::AnsiToWide(DateChars(envInfo, 4, 2));
    text += platform::Cp949ToWide(kMonthWord);
    text += u' ';
    text += platform::AnsiToWide(DateChars(envInfo, 6, 2));
    text += platform::Cp949ToWide(kDayWord);
    return text;
}

std::u16string DescribeToken() {
    unsigned char envInfo[kEnvInfoSize];
    // The buffer is uninitialized until the read succeeds, so its first byte is tested second.
    if (!ReadEnvInfo(envInfo) || envInfo[0] == 0)
        return {};
    return FormatEnvInfo(envInfo);
}

} // namespace kestro::agent

/*
 * Checks conversion between UTF-16 and the ANSI code page in both directions, with Korean text in
 * its two-byte form. The tables fix how much input each '?' stands for: one whole character going
 * to ANSI, one byte coming back. The last test joins both directions and expects the text
 * unchanged.
 */
#include "kestro/platform/codepage.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kestro::platform::AnsiToWide;
using kestro::platform::Cp949ToWide;
using kestro::platform::WideToAnsi;

// The returned length leaves out the terminator, while the vector holds it: "1234" gives n = 4 and
// a size of 5.
std::string Ansi(const char16_t* text) {
    std::vector<char> out;
    const std::size_t n = WideToAnsi(text, out);
    EXPECT_EQ(out.size(), n + 1);
    EXPECT_EQ(out.back(), '\0');
    return std::string(out.data(), n);
}

TEST(CodePage, WideToAnsiCases) {
    const struct {
        const char* what;
        std::u16string wide;
        std::string ansi;
    } cases[] = {
        {"ascii", u"PIN1234\\", "PIN1234\\"},
        {"hangul", u"\uB144\uC6D4\uC77C", "\xB3\xE2\xBF\xF9\xC0\xCF"},
        {"latin letter the code page lacks", u"caf\u00e9!", "caf?!"},
        {"emoji as a surrogate pair is one character", u"a\U0001F600b", "a?b"},
        {"unpaired high surrogate",
         u"a\xD800"
         u"b",
         "a?b"},
        {"unpaired low surrogate at the end", u"ab\xDC00", "ab?"},
        {"two high surrogates", u"\xD800\xD801\uB144", "??\xB3\xE2"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ansi(c.wide.c_str()), c.ansi) << c.what;
}

TEST(CodePage, WideToAnsiStopsAtFirstNulAndTakesNullAsEmpty) {
    // The array goes on after the first NUL, so reading too far would show up as "56" in the
    // result.
    const char16_t text[] = {u'1', u'2', u'3', u'4', u'\0', u'5', u'6', u'\0'};
    EXPECT_EQ(Ansi(text), "1234");
    EXPECT_EQ(Ansi(nullptr), "");
}

TEST(CodePage, AnsiToWideCases) {
    const struct {
        const char* what;
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {"hangul", "\xB3\xE2\xBF\xF9\xC0\xCF", u"\uB144\uC6D4\uC77C"},
        {"embedded NUL is kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"invalid lead byte",
         "\x80"
         "A",
         u"?A"},
        {"lead byte then an invalid trail keeps the trail", "\xB3 x", u"? x"},
        {"lead byte cut off at the end", "ok\xB3", u"ok?"},
        // An unassigned pair that the system's converter steps over whole before reporting it:
        // each byte is still one '?', and nothing after the text is read.
        {"unassigned pair at the end", "\xA2\xE8", u"??"},
        {"unassigned pair before ASCII",
         "A\xA2\xE8"
         "B",
         u"A??B"},
        {"empty", "", u""},
    };
    // Both functions must agree on each row, so these tests expect the process's ANSI code page to
    // be 949.
    for (const auto& c : cases) {
        EXPECT_EQ(AnsiToWide(c.ansi), c.wide) << c.what;
        EXPECT_EQ(Cp949ToWide(c.ansi), c.wide) << c.what;
    }
}

TEST(CodePage, RoundTripsEveryCharacterTheCodePageHolds) {
    // Korean result texts of the token, plus the whole printable ASCII range.
    std::u16string text = u"\uC77C\uC6D4\uB144 \uC624\uB958 \uD1A0\uD070";
    // Adds 0x20 to 0x7E, 95 characters; DEL is left out.
    for (char16_t c = 0x20; c < 0x7f; ++c)
        text.push_back(c);
    std::vector<char> ansi;
    const std::size_t n = WideToAnsi(text.c_str(), ansi);
    // The view is cut to n bytes because AnsiToWide keeps NULs, and passing the whole vector would
    // add one to the result.
    EXPECT_EQ(AnsiToWide(std::string_view(ansi.data(), n)), text);
}

} // namespace

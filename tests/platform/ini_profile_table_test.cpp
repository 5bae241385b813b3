// One table of INI files with the values the profile functions read from them, run against the
// platform seam on Linux and, under Wine, against GetPrivateProfileStringA/IntA themselves: byte
// order marks, files of megabytes with the section at their end, and numbers as
// GetPrivateProfileIntA reads them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestro/platform/codepage.h"
#include "kestro/platform/ini.h"

namespace kestro::platform {
namespace {

using namespace std::string_literals;

// A file of this test's own, removed at the end.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& bytes) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("kestro-ini-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + std::to_string(counter++) + ".ini");
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// The same ASCII text as UTF-16, little- or big-endian, after its byte order mark.
std::string Utf16(const std::u16string& text, bool little) {
    std::string out = little ? "\xFF\xFE"s : "\xFE\xFF"s;
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += little ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

// What ReadProfileString gives for a text: its ANSI form in the process's code page.
std::string Ansi(const std::u16string& text) {
    std::vector<char> bytes;
    const std::size_t n = WideToAnsi(text.c_str(), bytes);
    return std::string(bytes.data(), n);
}

std::string ReadString(const std::string& path, const char* section, const char* key) {
    char buffer[260];
    const std::size_t n =
        ReadProfileString(section, key, "default", buffer, sizeof buffer, path.c_str());
    return std::string(buffer, n);
}

const char16_t kConfiguration[] =
    u"[OTPServer]\r\nIP=10.0.0.1\r\nPort=0x1BBC\r\n[Environment]\r\nNTPServer=\uC2DC\uAC04."
    u"example\r\n";

TEST(IniProfileTable, ByteOrderMarksAndSizes) {
    const std::string padding = [] {
        std::string lines;
        while (lines.size() < (2u << 20))
            lines += "; a comment line that only makes the file longer\r\n";
        return lines;
    }();
    std::u16string widePadding(padding.begin(), padding.end());
    struct Case {
        const char* what;
        std::string file;
    };
    const Case cases[] = {
        {"UTF-8 with its byte order mark", "\xEF\xBB\xBF"s +
                                               "[OTPServer]\r\nIP=10.0.0.1\r\n"
                                               "Port=0x1BBC\r\n[Environment]\r\nNTPServer="
                                               "\xEC\x8B\x9C\xEA\xB0\x84.example\r\n"},
        {"UTF-16 LE with its byte order mark", Utf16(kConfiguration, true)},
        {"UTF-16 BE with its byte order mark", Utf16(kConfiguration, false)},
        {"over 2 MB, the sections at its end",
         padding +
             "[OTPServer]\r\nIP=10.0.0.1\r\nPort=0x1BBC\r\n[Environment]\r\n"
             "NTPServer=" +
             Ansi(u"\uC2DC\uAC04.example") + "\r\n"},
        {"UTF-16 LE of over 4 MB, the sections at its end",
         Utf16(widePadding + kConfiguration, true)},
        {"UTF-8 of over 2 MB, the sections at its end",
         "\xEF\xBB\xBF"s + padding +
             "[OTPServer]\nIP=10.0.0.1\nPort=7100\n[Environment]\n"
             "NTPServer=\xEC\x8B\x9C\xEA\xB0\x84.example\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFile file(c.file);
        EXPECT_EQ(ReadString(file.path(), "OTPServer", "IP"), "10.0.0.1");
        EXPECT_EQ(ReadProfileInt("OTPServer", "Port", 0, file.path().c_str()), 7100u);
        EXPECT_EQ(ReadString(file.path(), "environment", "ntpserver"),
                  Ansi(u"\uC2DC\uAC04.example"));
        EXPECT_EQ(ReadString(file.path(), "OTPServer", "NTPServer"), "default");
    }

    // Bytes that are no UTF-8 in a UTF-8 file are characters the code page lacks.
    ScratchFile broken("\xEF\xBB\xBF[S]\r\nK=a\xFF"
                       "b\r\n");
    EXPECT_EQ(ReadString(broken.path(), "S", "K"), "a" + Ansi(u"\uFFFD") + "b");
}

TEST(IniProfileTable, NumbersAsGetPrivateProfileIntReadsThem) {
    struct Case {
        const char* value;
        unsigned expected;
    };
    const Case cases[] = {
        {"7100", 7100u},
        {"0x1BBC", 7100u},
        {"0x1bbc", 7100u},
        {"0X1BBC", 0u},
        {"+0x10", 16u},
        {"-0x10", 4294967280u},
        {"0o17", 15u},
        {"0b101", 5u},
        {"0x1BBCzz", 7100u},
        {"0x", 0u},
        {"0x1G", 1u},
        {"12abc", 12u},
        {"abc", 0u},
        {"-1", 4294967295u},
        {"+9", 9u},
        {"-", 0u},
        {"  42  ", 42u},
        {"'80'", 80u},
        {"4294967295", 4294967295u},
        {"4294967296", 0u},
        {"99999999999", 1215752191u},
        {"0000000000000000000000000000012", 0u}, // only the first 29 characters count
        {"00000000000000000000000000012", 12u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScratchFile file("[OTPServer]\r\nPort="s + c.value + "\r\n");
        EXPECT_EQ(ReadProfileInt("OTPServer", "Port", 7, file.path().c_str()), c.expected);
    }
    ScratchFile empty("[OTPServer]\r\nPort=\r\n");
    EXPECT_EQ(ReadProfileInt("OTPServer", "Port", 7, empty.path().c_str()), 7u);
    ScratchFile utf16(Utf16(u"[OTPServer]\r\nPort=0x1BBC\r\n", false));
    EXPECT_EQ(ReadProfileInt("OTPServer", "Port", 7, utf16.path().c_str()), 7100u);
}

} // namespace
} // namespace kestro::platform

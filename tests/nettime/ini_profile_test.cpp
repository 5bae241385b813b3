// The INI reader against what the Windows profile functions answer for the same files.
#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestro/platform/ini.h"
#include "temp_dir.h"

namespace kestro::platform {
namespace {

using namespace std::string_literals;

// One query and its answer. The size of expected is also the count the reader must return, so that
// count leaves out the terminating NUL. The missing flag comes last with a default, so rows for a
// file that exists can omit it.
struct StringCase {
    const char* what;
    std::string file; // contents, unless missing
    const char* section;
    const char* key;
    const char* defaultValue;
    std::size_t size;
    std::string expected;
    bool missing = false;
};

// Rows of a table share one path in dir_, and each write replaces the row before it. A reader that
// kept a file's contents from one call to the next would answer with the previous row's values.
class IniProfileTest : public ::testing::Test {
  protected:
    // Writes the row's file unless it should be absent, runs the query, checks count, guard bytes
    // and terminator, and returns the text without the terminator for the caller to compare.
    std::string Read(const StringCase& c) {
        const std::string path =
            c.missing ? (dir_.Path() / "absent.ini").string() : dir_.Write("profile.ini", c.file);
        std::string buffer(c.size + 8, '#'); // guard bytes show any write past size
        const std::size_t count = ReadProfileString(c.section, c.key, c.defaultValue, buffer.data(),
                                                    c.size, path.c_str());
        // The count is what was stored, not what the file held: "abcdef" read into 4 bytes gives
        // "abc" and a count of 3.
        EXPECT_EQ(count, c.expected.size()) << c.what;
        // The search starts at offset size, so npos means that the bytes from there on are still
        // '#'. With size 0 this covers the whole buffer, and nothing at all may be written.
        EXPECT_EQ(buffer.find_first_not_of('#', c.size), std::string::npos)
            << c.what << ": wrote past the buffer";
        // A buffer of no bytes has no room for a terminator. With size 1 the NUL is the only byte
        // written and the count is 0.
        if (c.size > 0) {
            EXPECT_EQ(buffer[count], '\0') << c.what;
        }
        return buffer.substr(0, count);
    }

    kestro::testing::TempDir dir_;
};

TEST_F(IniProfileTest, StringValues) {
    // Far longer than the 260-byte buffer. One row reads it and expects 259 characters plus the
    // NUL, and another puts it on a line before the wanted key, which must still be found.
    const std::string longValue(100000, 'x');
    const std::string longName(5000, 'S');
    // Most rows use "d" as the default, which differs from the values in their files, so falling
    // back to the default cannot pass for a successful read. The two rows with a NUL in the file
    // need the s suffix: built from a plain literal, the string would end at the first NUL and the
    // rest of the file would be lost.
    const StringCase cases[] = {
        {"plain", "[Environment]\nNTPServer=10.0.0.1\n", "Environment", "NTPServer", "d", 260,
         "10.0.0.1"},
        {"names ignore case", "[ENVIRONMENT]\nntpserver=a\n", "Environment", "NTPServer", "d", 260,
         "a"},
        {"white space around names and value", " \t[ Environment ]  \n  NTPServer \t=  a b \t\n",
         "Environment", "NTPServer", "d", 260, "a b"},
        {"double quotes removed", "[S]\nK=\"  quoted  \"\n", "S", "K", "d", 260, "  quoted  "},
        {"single quotes removed", "[S]\nK= 'x' \n", "S", "K", "d", 260, "x"},
        {"one quote kept", "[S]\nK=\"abc\n", "S", "K", "d", 260, "\"abc"},
        {"unmatched pair kept", "[S]\nK=\"abc'\n", "S", "K", "d", 260, "\"abc'"},
        {"a lone quote is the value", "[S]\nK=\"\n", "S", "K", "d", 260, "\""},
        {"empty quotes give empty", "[S]\nK=''\n", "S", "K", "d", 260, ""},
        {"empty value is not the default", "[S]\nK=\n", "S", "K", "d", 260, ""},
        {"'=' and ';' inside the value", "[S]\nK=a=b ;c\n", "S", "K", "d", 260, "a=b ;c"},
        {"names with inner blanks", "[S]\nmy key = 1\n", "S", "my key", "d", 260, "1"},
        {"missing file", "", "S", "K", "default", 260, "default", true},
        {"missing section", "[Other]\nK=v\n", "S", "K", "default", 260, "default"},
        {"missing key", "[S]\nJ=v\n", "S", "K", "default", 260, "default"},
        {"no default is empty", "", "S", "K", nullptr, 260, "", true},
        {"default loses trailing blanks", "", "S", "K", "dflt \t ", 260, "dflt", true},
        {"default cut to the buffer", "", "S", "K", "abcdef", 4, "abc", true},
        {"key of another section", "[A]\nK=1\n[S]\nJ=2\n", "S", "K", "d", 260, "d"},
        {"key before any section", "K=1\n[S]\nJ=2\n", "S", "K", "d", 260, "d"},
        {"first key wins", "[S]\nK=1\nK=2\n", "S", "K", "d", 260, "1"},
        {"first section wins", "[S]\nK=1\n[S]\nK=2\n", "S", "K", "d", 260, "1"},
        {"only the first section is searched", "[S]\nJ=1\n[s]\nK=2\n", "S", "K", "d", 260, "d"},
        {"commented key", "[S]\n;K=1\n  ; K=3\nK=2\n", "S", "K", "d", 260, "2"},
        {"commented section", ";[S]\nK=1\n", "S", "K", "d", 260, "d"},
        {"line without '=' ignored", "[S]\nK\nK=2\n", "S", "K", "d", 260, "2"},
        {"header without ']' ignored", "[S]\n[T\nK=2\n", "S", "K", "d", 260, "2"},
        {"CRLF line ends", "[S]\r\nJ=1\r\nK=v\r\n", "S", "K", "d", 260, "v"},
        {"CR line ends", "[S]\rK=v\r", "S", "K", "d", 260, "v"},
        {"last line without line end", "[S]\nK=v", "S", "K", "d", 260, "v"},
        {"value cut to the buffer", "[S]\nK=abcdef\n", "S", "K", "d", 4, "abc"},
        {"quoted value cut after unquoting", "[S]\nK=\"abcdef\"\n", "S", "K", "d", 4, "abc"},
        {"buffer of one byte", "[S]\nK=abc\n", "S", "K", "d", 1, ""},
        {"buffer of nothing", "[S]\nK=abc\n", "S", "K", "d", 0, ""},
        {"long value cut", "[S]\nK=" + longValue + "\n", "S", "K", "d", 260, std::string(259, 'x')},
        {"long line passed over", "[S]\nJ=" + longValue + "\nK=v\n", "S", "K", "d", 260, "v"},
        {"long section name never matches", "[" + longName + "]\nK=1\n[S]\nK=2\n", "S", "K", "d",
         260, "2"},
        {"NUL ends the value", "[S]\nK=ab\0cd\nJ=e\n"s, "S", "K", "d", 260, "ab"},
        {"NUL line passed over", "[S]\n\0K=1\nJ=e\n"s, "S", "J", "d", 260, "e"},
        {"null section reads as missing", "[S]\nK=1\n", nullptr, "K", "d", 260, "d"},
        {"null key reads as missing", "[S]\nK=1\n", "S", nullptr, "d", 260, "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(c), c.expected) << c.what;
}

// Numbers wrap modulo 2^32 instead of stopping at the largest value: 4294967297 gives 1, and
// 99999999999 less 23 times 4294967296 gives 1215752191. Negative numbers wrap too, so -1 reads as
// 4294967295 and a default of -5 comes back as 4294967291.
TEST_F(IniProfileTest, IntegerValues) {
    struct IntCase {
        const char* value; // nullptr: no such key
        int defaultValue;
        unsigned int expected;
    };
    // The default of 7 tells two outcomes apart: an empty value or an absent key gives 7, while
    // text that doesn't start with a number gives 0. Digits count up to the first character that
    // doesn't fit, so "12abc" gives 12.
    const IntCase cases[] = {
        {"42", 7, 42u},
        {"  65536  ", 7, 65536u},
        {"'80'", 7, 80u},
        {"12abc", 7, 12u},
        {"1 2", 7, 1u},
        {"abc", 7, 0u},
        {"0x10", 7, 16u},
        {"-1", 7, 4294967295u},
        {"+9", 7, 9u},
        {"-", 7, 0u},
        {"4294967295", 7, 4294967295u},
        {"4294967296", 7, 0u},
        {"4294967297", 7, 1u},
        {"99999999999", 7, 1215752191u},
        {"", 7, 7u},
        {nullptr, 7, 7u},
        {nullptr, -5, 4294967291u},
    };
    for (const auto& c : cases) {
        // A null value leaves the key out but keeps the section. The test for null must come
        // first, because a std::string cannot be built from a null pointer.
        const std::string file =
            c.value ? "[OTPServer]\nPort=" + std::string(c.value) + "\n" : "[OTPServer]\n";
        const std::string path = dir_.Write("int.ini", file);
        EXPECT_EQ(ReadProfileInt("OTPServer", "Port", c.defaultValue, path.c_str()), c.expected)
            << (c.value ? c.value : "(no key)");
    }
    // Here the file itself is absent, not just the key, and the default comes back all the same.
    EXPECT_EQ(ReadProfileInt("OTPServer", "Port", 3, (dir_.Path() / "none.ini").c_str()), 3u);
}

// What is not a plain file reads as missing: nothing blocks or streams forever. A plain file is
// read to its end, whatever its size.
TEST_F(IniProfileTest, WhatIsNotAConfigurationFileReadsAsMissing) {
    char buffer[32];
    const std::string fifo = (dir_.Path() / "fifo.ini").string();
    // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
    // here, so a reader that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The expected count of 1 is the length of the default "d".
    EXPECT_EQ(ReadProfileString("S", "K", "d", buffer, sizeof buffer, fifo.c_str()), 1u);
    EXPECT_STREQ(buffer, "d");

    // A directory can be opened read-only on Linux, but reading from it fails, so a successful
    // open is not enough to tell that there is a file.
    EXPECT_EQ(ReadProfileString("S", "K", "d", buffer, sizeof buffer, dir_.Path().c_str()), 1u);
    // This device supplies zero bytes without end and never a line end, so neither reading to the
    // end of the file nor to the end of a line would finish.
    EXPECT_EQ(ReadProfileString("S", "K", "d", buffer, sizeof buffer, "/dev/zero"), 1u);

    // 2u << 20 is 2097152 empty lines, which put K about 2 MiB into the file. A reader with a
    // smaller size limit would find A but answer "d" for K.
    const std::string padding(2u << 20, '\n');
    const std::string huge = dir_.Write("huge.ini", "[S]\nA=1\n" + padding + "K=late\n");
    EXPECT_EQ(ReadProfileString("S", "A", "d", buffer, sizeof buffer, huge.c_str()), 1u);
    EXPECT_STREQ(buffer, "1");
    ReadProfileString("S", "K", "d", buffer, sizeof buffer, huge.c_str());
    EXPECT_STREQ(buffer, "late");
}

} // namespace
} // namespace kestro::platform

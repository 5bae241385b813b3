// What doctor reports about a configuration file, line by line, read as the token reads it:
// names ignore case, values lose blanks and one pair of quotes, only the first section of a
// name counts, and a UTF-8 byte order mark is passed over.
#include "config_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using kestro::cli::CheckConfiguration;
using kestro::cli::ConfigProblem;
using kestro::cli::ValueKind;

std::string Problems(const std::vector<ConfigProblem>& problems) {
    std::string text;
    for (const auto& p : problems)
        text += std::to_string(p.line) + ": " + p.text + "\n";
    return text;
}

TEST(ConfigCheck, ReportsByLineWhatTheTokenCannotUse) {
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    };
    // Repeated keys within the section are each checked, so Port=0 and Port=65536 are both
    // reported while 65535, the upper limit, passes. The last row gives its length, 25, because a
    // plain literal would end at the NUL: 12 bytes of section line, 7 of "Port=80", the NUL and 5
    // of "junk" with its newline.
    const std::vector<Case> cases = {
        {"good", "[OTPServer]\nIP=10.0.0.1\nPort=7100\n", ""},
        {"CRLF, blanks, quotes, case", "[ otpserver ]\r\n ip = \"host.example\" \r\nPORT='1'\r\n",
         ""},
        {"byte order mark", "\xEF\xBB\xBF[OTPServer]\nPort=7100\n", ""},
        {"comments and other sections", "; note\n[Other]\nPort=x\n[OTPServer]\nPort=80\n", ""},
        {"missing keys take the defaults", "[OTPServer]\n", ""},
        {"no section", "[Environment]\nNTPServer=a\n",
         "0: no [OTPServer] section, so every value is the default\n"},
        {"empty file", "", "0: no [OTPServer] section, so every value is the default\n"},
        {"port out of range", "[OTPServer]\nPort=0\nPort=65536\nPort=65535\n",
         "2: Port=0 is not a port number (1 to 65535)\n"
         "3: Port=65536 is not a port number (1 to 65535)\n"},
        {"port with junk", "[OTPServer]\nPort=71OO\nPort=-5\nPort= \n",
         "2: Port=71OO is not a port number (1 to 65535)\n"
         "3: Port=-5 is not a port number (1 to 65535)\n"
         "4: Port= is not a port number (1 to 65535)\n"},
        {"host with blanks or empty", "[OTPServer]\nIP=a b\nIP=\n",
         "2: IP=a b is not an address or a host name (it holds blanks)\n3: IP= is empty\n"},
        {"stray line", "[OTPServer]\nIP 10.0.0.1\n", "2: not a key=value line: IP 10.0.0.1\n"},
        {"only the first section counts", "[OTPServer]\nPort=1\n[OTPServer]\nPort=x\n", ""},
        {"unclosed section name", "[OTPServer]\n[Environment\nPort=1\n",
         "2: a section name without its closing ']'\n"},
        {"a NUL ends the line", std::string("[OTPServer]\nPort=80\0junk\n", 25), ""},
    };
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestro-config-check-" + std::to_string(::getpid()) + ".ini");
    for (const auto& c : cases) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the check reads the file. Binary mode keeps the CRLF and NUL bytes as written,
        // and each case replaces the one before.
        std::ofstream(path, std::ios::binary) << c.file;
        EXPECT_EQ(
            Problems(CheckConfiguration(path.string(), "OTPServer",
                                        {{"IP", ValueKind::Host}, {"Port", ValueKind::Port}})),
            c.expected)
            << c.name;
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(CheckConfiguration(path.string(), "OTPServer", {}).empty()) << "a missing file";
}

} // namespace

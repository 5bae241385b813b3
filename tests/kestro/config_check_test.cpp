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
using kestro::cli::CheckServerAddress;
using kestro::cli::ConfigProblem;
using kestro::cli::ValueKind;

// Flattens the problems to one "line: text" row each, in the order returned, so one string
// comparison checks wording, line numbers, order and count together. No problems give an empty
// string. The fix is left out here; SaysWhatToDoAboutEachProblem compares it.
std::string Problems(const std::vector<ConfigProblem>& problems) {
    std::string text;
    for (const auto& p : problems)
        text += std::to_string(p.line) + ": " + p.text + "\n";
    return text;
}

TEST(ConfigCheck, ReportsByLineWhatTheTokenCannotUse) {
    struct Case {
        const char* name;
        // A std::string and not a const char* because one case holds a NUL. That case passes its
        // length: 12 for the section line, 7 for Port=80, 1 for the NUL and 5 for the rest make
        // 25. Without the length the text would stop at the NUL and the case would test nothing.
        std::string file;
        std::string expected;
    };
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
         "2: Port=71OO is not a port number (1 to 65535); the token reads it as 71\n"
         "3: Port=-5 is not a port number (1 to 65535)\n"
         "4: Port= is not a port number (1 to 65535)\n"},
        {"host with blanks or empty", "[OTPServer]\nIP=a b\nIP=\n",
         "2: IP=a b is not an address or a host name (it holds blanks)\n3: IP= is empty\n"},
        {"stray line", "[OTPServer]\nIP 10.0.0.1\n", "2: not a key=value line: IP 10.0.0.1\n"},
        {"only the first section counts", "[OTPServer]\nPort=1\n[OTPServer]\nPort=x\n", ""},
        {"unclosed section name", "[OTPServer]\n[Environment\nPort=1\n",
         "2: a section name without its closing ']'\n"},
        {"a NUL ends the line", std::string("[OTPServer]\nPort=80\0junk\n", 25), ""},
        {"a key the token does not read", "[OTPServer]\nProt=7100\nip=1.2.3.4\n",
         "2: the token reads no key Prot in [OTPServer] and ignores the line\n"},
        {"unknown keys of other sections are theirs", "[Other]\nProt=1\n[OTPServer]\n", ""},
    };
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestro-config-check-" + std::to_string(::getpid()) + ".ini");
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the check opens the file. Opening truncates, so nothing of a longer earlier case
        // remains.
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

// Each problem comes with what to do; a number the token would cut short is read back as the
// token reads it.
TEST(ConfigCheck, SaysWhatToDoAboutEachProblem) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestro-config-fix-" + std::to_string(::getpid()) + ".ini");
    std::ofstream(path, std::ios::binary)
        << "[OTPServer]\nTimeout=3O\nMinPrimeBits=2048\nProt=1\nstray\nIP=\nPort=x\n";
    // The order of these keys matters: the advice for the unknown key Prot lists them in this
    // order.
    const auto problems = CheckConfiguration(path.string(), "OTPServer",
                                             {{"IP", ValueKind::Host},
                                              {"Port", ValueKind::Port},
                                              {"Timeout", ValueKind::Number},
                                              {"MinPrimeBits", ValueKind::Number}});
    std::filesystem::remove(path);
    std::string text;
    for (const auto& p : problems)
        text += std::to_string(p.line) + ": " + p.text + ": " + p.fix + "\n";
    // The value read back appears only where digits lead: 3O is read as 3, while x has none and
    // gets no such remark.
    EXPECT_EQ(text, "2: Timeout=3O is not a whole number; the token reads it as 3: write it in "
                    "digits, or remove the line for the default\n"
                    "4: the token reads no key Prot in [OTPServer] and ignores the line: correct "
                    "the key's name (IP, Port, Timeout, MinPrimeBits) or remove the line\n"
                    "5: not a key=value line: stray: write it as key=value, or start it with ; "
                    "as a comment\n"
                    "6: IP= is empty: write the server's address or host name after IP=\n"
                    "7: Port=x is not a port number (1 to 65535): write the server's port in "
                    "digits\n");
}

// A server address resolves without DNS when it is numeric or in the hosts file; dotted digits
// with a letter among them are a slip, never a name meant for DNS.
TEST(ConfigCheck, ServerAddressesThatDoNotResolve) {
    // A hosts file of the test's own keeps the results independent of the names this machine
    // knows.
    const auto hosts =
        std::filesystem::temp_directory_path() / ("kestro-hosts-" + std::to_string(::getpid()));
    // Covers a commented-out line, several names for one address, a name in mixed case and a
    // trailing comment. The name otp.lan must match OTP.lan, and "commented" must not count as a
    // name.
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n# 10.0.0.9 commented\n10.0.0.2 otp OTP.lan "
                            "# the server\n";
    struct Case {
        const char* host;
        bool lookUp;
        bool problem;
        // A note is text without a problem. When problem and note are both false, the check must
        // return no text at all.
        bool note;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false},  {"::1", true, false, false},
        {"otp.lan", true, false, false},    {"localhost", true, false, false},
        {"127.0.0.l", true, true, false},   {"127.0.0.l", false, true, false},
        {"10.0.0.256", true, true, false},  {"commented", true, false, true},
        {"otp.example", true, false, true}, {"otp.lan", false, false, true},
        {"", true, false, false},
    };
    for (const auto& c : cases) {
        const auto check = CheckServerAddress("IP", c.host, hosts.string(), c.lookUp);
        EXPECT_EQ(check.problem, c.problem) << c.host << " " << c.lookUp << ": " << check.text;
        EXPECT_EQ(!check.problem && !check.text.empty(), c.note) << c.host << ": " << check.text;
        if (check.problem) {
            // Only the start is compared, because the text after it may differ with lookUp.
            EXPECT_EQ(
                check.text.rfind(std::string("IP=") + c.host + " is not a numeric address", 0), 0u)
                << check.text;
            EXPECT_NE(check.fix.find("in digits"), std::string::npos) << check.fix;
        }
    }
    std::filesystem::remove(hosts);
}

} // namespace

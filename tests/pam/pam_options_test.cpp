// The module's options and its token file, without PAM: what a PAM file may say, and the token
// files it refuses before anything is sent.
#include "messages.h"
#include "options.h"
#include "token_file.h"

#include "otpd_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace pam_kestro {
namespace {

// Each test feeds literal input to parse_options, map_user, refusal_words or read_token_file and
// checks both the result and the text a failure leaves behind. The option tests build their
// argument lists on the two entries here, which are enough for parse_options to succeed, so a
// refusal comes from what a row adds or omits. The lock test changes the process-wide time zone
// and must put it back. The token file test reuses one file on disk, resetting its mode and owner
// for each row.
const std::vector<std::string> kNeeded = {"url=https://otp.example.org:8443",
                                          "token_file=/etc/kestro/pam.token"};

// Extras go after the needed pair, so a url passed here is a second one, seen after a valid https
// url.
std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> all = kNeeded;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

TEST(PamOptions, EveryOptionIsTakenAndTheDefaultsAreTheSafeOnes) {
    Options defaults;
    std::string error;
    ASSERT_TRUE(parse_options(kNeeded, defaults, error)) << error;
    EXPECT_EQ(defaults.unenrolled, Unenrolled::deny);
    EXPECT_FALSE(defaults.forward_pass);
    EXPECT_EQ(defaults.first_pass, FirstPass::ask);
    EXPECT_EQ(defaults.prompt, "Passcode: ");
    EXPECT_EQ(defaults.timeout_ms, 5000);

    Options all;
    // The url is given again with a trailing slash, which the stored value must not have. The
    // timeout is written in seconds and held in milliseconds, so 2 becomes 2000.
    ASSERT_TRUE(
        parse_options(with({"url=https://otp.example.org:8443/", "ca_file=/etc/ca.pem", "timeout=2",
                            "prompt=OTP: ", "user_map=strip_domain", "use_first_pass",
                            "forward_pass", "unenrolled=ignore", "debug"}),
                      all, error))
        << error;
    EXPECT_EQ(all.url, "https://otp.example.org:8443");
    EXPECT_EQ(all.ca_file, "/etc/ca.pem");
    EXPECT_EQ(all.timeout_ms, 2000);
    EXPECT_EQ(all.prompt, "OTP: ");
    EXPECT_EQ(all.first_pass, FirstPass::use_first);
    EXPECT_TRUE(all.forward_pass);
    EXPECT_EQ(all.unenrolled, Unenrolled::ignore);
    EXPECT_TRUE(all.debug);
    // With strip_domain both spellings lose their domain: the part after the @ and the part before
    // the backslash. Without it the name passes through whole, as the last check shows.
    EXPECT_EQ(map_user(all, "alice@EXAMPLE.ORG"), "alice");
    EXPECT_EQ(map_user(all, "EXAMPLE\\alice"), "alice");
    EXPECT_EQ(map_user(defaults, "alice@EXAMPLE.ORG"), "alice@EXAMPLE.ORG");
}

// 127.0.0.1.example.org only starts like the loopback address, so comparing prefixes would wrongly
// take it. The two https rows have an accepted scheme and are refused for their path or user name.
TEST(PamOptions, PlainHttpOnlyToThisMachine) {
    struct Case {
        const char* url;
        bool taken;
    } cases[] = {
        {"url=http://127.0.0.1:8080", true},         {"url=http://[::1]:8080", true},
        {"url=http://localhost:8080", true},         {"url=http://otp.example.org:8080", false},
        {"url=http://127.0.0.1.example.org", false}, {"url=ftp://127.0.0.1", false},
        {"url=https://otp.example.org/v1", false},   {"url=https://user@otp.example.org", false},
    };
    for (const Case& c : cases) {
        Options options;
        std::string error;
        EXPECT_EQ(parse_options(with({c.url}), options, error), c.taken) << c.url;
    }
}

// The first two rows bypass with(), since it would supply the very entry they lack. Flags such as
// debug take no value, so even debug=1 is refused.
TEST(PamOptions, WhatTheModuleDoesNotUnderstandIsRefusedWhole) {
    const std::vector<std::vector<std::string>> refused = {
        {"token_file=/etc/kestro/pam.token"}, // no url
        {"url=https://otp.example.org"},      // no token file
        with({"timeout=0"}),
        with({"timeout=5s"}),
        with({"timeout=1000"}),
        with({"unenrolled=allow"}),
        with({"user_map=lowercase"}),
        with({"debug=1"}),
        with({"token=abc"}),
        with({"use_first_pass=yes"}),
    };
    for (const auto& args : refused) {
        Options options;
        std::string error;
        EXPECT_FALSE(parse_options(args, options, error)) << args.back();
        EXPECT_FALSE(error.empty()) << args.back();
    }
}

// The host's local time for the lock's end, rounded up to the minute at which a passcode is
// checked again, with the date once it is another local day; an older server's locked answer,
// without the end, keeps the words it had.
TEST(PamWords, ALockIsToldByItsEndInTheHostsLocalTime) {
    const char* saved = std::getenv("TZ");
    // Copied before setenv runs, because changing the environment may invalidate the pointer
    // getenv returned. Afterwards saved is only compared with null.
    const std::string old_tz = saved != nullptr ? saved : "";
    setenv("TZ", "IST-5:30", 1); // UTC+05:30, which tzdata need not be installed for
    tzset();
    const std::int64_t noon_utc = 1798891200; // 2027-01-02 12:00:00 UTC, 17:30 here
    struct Case {
        const char* reason;
        std::int64_t until;
        const char* said;
    } cases[] = {
        {"locked", noon_utc + 300, "too many wrong passcodes: locked until 17:35"},
        {"locked", noon_utc + 301, "too many wrong passcodes: locked until 17:36"},
        {"locked", noon_utc + 7 * 3600, "too many wrong passcodes: locked until 2027-01-03 00:30"},
        {"locked", 0, "too many wrong passcodes: locked for now; ask an administrator to unlock"},
        {"replayed", 0, "passcode already used; wait for the next one"},
        {"wrong", 0, "wrong passcode"},
        {"unknown-user", 0, "wrong passcode"},
    };
    for (const Case& c : cases) {
        // The clock is passed in as noon_utc, so the answers don't depend on when the test runs.
        // From 17:30, 300 seconds gives 17:35 exactly, 301 rounds up to 17:36, and seven hours
        // crosses midnight to 00:30 and brings in the date. An unknown user gets the same words as
        // a wrong passcode.
        EXPECT_EQ(refusal_words(c.reason, c.until, noon_utc), c.said) << c.reason << " " << c.until;
    }
    // An unset TZ differs from an empty one, so it is removed again instead of being set to an
    // empty string.
    if (saved != nullptr) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(PamTokenFile, OnlyARootOwnedFileNobodyElseCanReadIsTaken) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the owner checks need root, as PAM's hosts run";
    }
    otpd_test::TempDir dir;
    std::string path = dir.file("pam.token");
    // The second line shows that the token is the first line alone, without its newline.
    std::ofstream(path) << "t0k3n\nsecond line\n";
    std::string link = dir.file("link.token");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        uid_t owner;
        const char* says; // empty: taken
    } cases[] = {
        {"0600 root", path, 0600, 0, ""},
        {"0400 root", path, 0400, 0, ""},
        {"readable by others", path, 0604, 0, "chmod 600"},
        {"readable by its group", path, 0640, 0, "chmod 600"},
        {"owned by another user", path, 0600, 65534, "chown root"},
        {"through a symbolic link", link, 0600, 0, "cannot open"},
        {"missing", dir.file("none"), 0600, 0, "cannot open"},
    };
    for (const Case& c : cases) {
        // Mode and owner are set on the real file even for the link and missing rows. This undoes
        // the previous row's owner 65534, so the link's target is itself acceptable and only the
        // link can cause the refusal.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        kestro::Secret token;
        std::string error;
        bool taken = read_token_file(c.path, token, error);
        EXPECT_EQ(taken, c.says[0] == '\0') << c.what << ": " << error;
        if (taken) {
            EXPECT_EQ(token.text(), "t0k3n") << c.what;
        } else {
            EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
            EXPECT_TRUE(token.text().empty()) << c.what;
        }
    }
}

} // namespace
} // namespace pam_kestro

/*
 * Checks that data sealed by ProtectData opens again only with the same, untouched key file, and
 * that a failed call leaves its output empty. The tests share a fixture whose Sealed and Opens
 * wrap the two calls. Sealing comes first in each test that touches protect.key, since that is
 * what creates the file. The last test switches KESTRO_HOME between several homes to see that keys
 * held in memory follow changes on disk.
 */
#include "kestro/platform/protect.h"

#include "user_home.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestro::platform::ProtectData;
using kestro::platform::UnprotectData;
using Bytes = std::vector<unsigned char>;

// Twenty different bytes, 0xC0 to 0xD3, so a shifted or shortened result cannot compare equal.
Bytes Seed() {
    Bytes seed(20);
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<unsigned char>(0xC0 + i);
    return seed;
}

class Protect : public ::testing::Test {
  protected:
    // Uses EXPECT because ASSERT needs a void function; after a failure the test goes on with
    // whatever form holds.
    Bytes Sealed(const Bytes& data) {
        Bytes form;
        EXPECT_TRUE(ProtectData(data.data(), data.size(), form));
        return form;
    }
    bool Opens(const Bytes& form, Bytes& out) {
        out.assign(5, 0x77); // a failed open must not leave this behind
        return UnprotectData(form.data(), form.size(), out);
    }
    fs::path KeyFile() const { return home_.Dir() / "protect.key"; }

    // GoogleTest builds a new fixture for each test, so each has its own object here.
    kestro::testing::UserHome home_;
};

TEST_F(Protect, RoundTripsAndKeepsTheFormApartFromARawSeed) {
    // 482 bytes is the longest input accepted, as 483 is refused below, and its form must still
    // fit in 511 bytes.
    for (std::size_t len : {0u, 1u, 20u, 482u}) {
        Bytes data(len, 0x5C);
        const Bytes form = Sealed(data);
        // A form is never 20 bytes long, so its size alone tells it from a raw seed of that
        // length.
        EXPECT_NE(form.size(), 20u);
        EXPECT_LE(form.size(), 511u) << len;
        ASSERT_FALSE(form.empty());
        EXPECT_EQ(form[0], 1u);
        Bytes out;
        EXPECT_TRUE(Opens(form, out)) << len;
        EXPECT_EQ(out, data);
    }
    // Random nonces: the same seed never gives the same form twice.
    EXPECT_NE(Sealed(Seed()), Sealed(Seed()));

    // form starts with two bytes so that the check after the refused call proves it was cleared.
    Bytes tooLong(483), form{1, 2};
    EXPECT_FALSE(ProtectData(tooLong.data(), tooLong.size(), form));
    EXPECT_TRUE(form.empty());
}

TEST_F(Protect, KeyFileIsPrivateEvenWithUmaskZero) {
    // A umask of 0 takes no permission bits away, so the 0600 and 0700 below must come from the
    // modes the code itself asks for. The old mask is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t old = umask(0);
    Sealed(Seed());
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(home_.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Protect, AnyDamageLeavesTheFormClosedAndOutEmpty) {
    const Bytes form = Sealed(Seed());
    Bytes out;
    // Flips one bit in each byte in turn, so no part of the form may go unchecked.
    for (std::size_t at = 0; at < form.size(); ++at) {
        Bytes damaged = form;
        damaged[at] ^= 0x01;
        EXPECT_FALSE(Opens(damaged, out)) << "byte " << at;
        EXPECT_TRUE(out.empty());
    }
    // Tries each shorter prefix, from no bytes up to one byte less than the whole.
    for (std::size_t len = 0; len < form.size(); ++len) {
        EXPECT_FALSE(Opens(Bytes(form.begin(), form.begin() + static_cast<long>(len)), out)) << len;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(UnprotectData(nullptr, 0, out));
    // A raw seed is no protected form.
    EXPECT_FALSE(Opens(Seed(), out));
}

TEST_F(Protect, AnotherKeyFileOrNoneDoesNotOpen) {
    const Bytes form = Sealed(Seed());
    Bytes out;
    {
        // Another user's key: same size and mode, other bytes.
        std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
    }
    EXPECT_FALSE(Opens(form, out));
    EXPECT_TRUE(out.empty());

    // A damaged (short) key file.
    { std::ofstream(KeyFile(), std::ios::binary | std::ios::trunc) << std::string(31, 'k'); }
    // The file holds 31 bytes, one short of the 32 a key file has.
    EXPECT_FALSE(Opens(form, out));
    EXPECT_TRUE(out.empty());

    fs::remove(KeyFile());
    EXPECT_FALSE(Opens(form, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fs::exists(KeyFile())); // opening never makes a key
}

TEST_F(Protect, RefusesAKeyFileOthersCanRead) {
    const Bytes form = Sealed(Seed());
    ASSERT_EQ(chmod(KeyFile().c_str(), 0644), 0);
    Bytes out;
    EXPECT_FALSE(Opens(form, out));
    Bytes again;
    // The temporary vector lives until the call returns, so its data pointer stays valid.
    EXPECT_FALSE(ProtectData(Seed().data(), 20, again));
    ASSERT_EQ(chmod(KeyFile().c_str(), 0600), 0);
    // With the mode back at 0600 the old form opens, which shows that the refused calls left the
    // key as it was.
    EXPECT_TRUE(Opens(form, out));
}

// The keys a process remembers (only once the key file has been left alone for two seconds)
// give way to whatever happens to the key file afterwards, exactly as keys read afresh would.
TEST_F(Protect, RememberedKeysGiveWayToAnyChangeOfTheKeyFile) {
    struct Case {
        const char* change;
        std::function<void(const fs::path& keyFile)> make;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"left alone", [](const fs::path&) {}, true},
        {"its times changed, not its key",
         [](const fs::path& key) { fs::last_write_time(key, fs::file_time_type::clock::now()); },
         true},
        {"rewritten in place with another key",
         [](const fs::path& key) {
             // Truncating keeps the same file and its mode; only the contents change.
             std::ofstream(key, std::ios::binary | std::ios::trunc) << std::string(32, 'k');
         },
         false},
        {"replaced by another file",
         [](const fs::path& key) {
             const fs::path other = key.string() + ".other";
             std::ofstream(other, std::ios::binary) << std::string(32, 'k');
             // Sets mode 0600, so that the refusal comes from the different key and not from the
             // permissions.
             fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write);
             // The rename puts a different file under the old name in one step, without a moment
             // when the name is missing.
             fs::rename(other, key);
         },
         false},
        {"moved aside, another put in its place",
         [](const fs::path& key) {
             fs::rename(key, key.string() + ".aside");
             std::ofstream(key, std::ios::binary) << std::string(32, 'k');
             fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
         },
         false},
        {"made readable by others",
         [](const fs::path& key) {
             // Turns 0600 into 0604: the key bytes stay right, and the mode alone must close the
             // form.
             fs::permissions(key, fs::perms::others_read, fs::perm_options::add);
         },
         false},
        {"removed", [](const fs::path& key) { fs::remove(key); }, false},
    };
    std::vector<fs::path> homes;
    std::vector<Bytes> forms;
    // Each case gets a home and key of its own, all sealed before the one wait, so a single pause
    // serves the whole table and no change reaches another case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        homes.push_back(home_.Scratch() / ("home" + std::to_string(i)));
        setenv("KESTRO_HOME", homes.back().c_str(), 1);
        forms.push_back(Sealed(Seed()));
    }
    // A little over two seconds, so that the key files are old enough for their keys to be
    // remembered; without it the cases would not exercise remembered keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Bytes out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].change);
        setenv("KESTRO_HOME", homes[i].c_str(), 1);
        ASSERT_TRUE(Opens(forms[i], out)); // read and remembered
        ASSERT_TRUE(Opens(forms[i], out)); // opened under the remembered keys
        // Changes the file only after two successful opens, so a stale key would show up as a form
        // that still opens.
        cases[i].make(homes[i] / "protect.key");
        EXPECT_EQ(Opens(forms[i], out), cases[i].opens);
        // out must be filled on success and empty on failure, even though Opens puts five bytes in
        // it beforehand.
        EXPECT_EQ(out.empty(), !cases[i].opens);
        // Another home's form never opens under this home's keys.
        EXPECT_FALSE(Opens(forms[(i + 1) % cases.size()], out));
    }
}

} // namespace

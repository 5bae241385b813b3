/*
 * Checks the registry calls one process makes, from a store that does not exist yet to one whose
 * files are damaged or have the wrong mode. Each test gets a fresh fixture whose home directory is
 * still absent, so the first successful create is what brings the store into being. Keys are
 * reached by path from the current user's root, and the tests close the handles they get. Several
 * tests also go below the calls, using stat, chmod and file copies on the directory and database
 * that the fixture names.
 */
#include "kestro/platform/registry.h"

#include "user_home.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kestro::platform;

class Registry : public ::testing::Test {
  protected:
    RegistryKey User() { return RegistryRootKey(RegistryRoot::CurrentUser); }

    // A failure is recorded without ending the test, and the key then returned may be null. The
    // caller closes the handle.
    RegistryKey Create(const char* path) {
        RegistryKey key = nullptr;
        EXPECT_EQ(RegistryCreate(User(), path, &key), kErrorSuccess) << path;
        return key;
    }

    // Built before the test body runs and destroyed after it, so KESTRO_HOME points at this test's
    // own directory throughout.
    kestro::testing::UserHome home_;
};

TEST_F(Registry, ReadingBeforeAnyWriteCreatesNothing) {
    RegistryKey key = nullptr;
    EXPECT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorFileNotFound);
    EXPECT_EQ(key, nullptr);
    std::uint32_t size = 16;
    unsigned char data[16];
    EXPECT_EQ(RegistryQueryValue(User(), "EnvInfo", nullptr, data, &size), kErrorFileNotFound);
    EXPECT_EQ(RegistryDeleteValue(User(), "SharedKey"), kErrorFileNotFound);
    EXPECT_EQ(RegistryDeleteKey(User(), "Software\\Kestro"), kErrorFileNotFound);
    EXPECT_EQ(RegistryDeleteKey(User(), ""), kErrorAccessDenied); // a root stays, database or not
    char name[32];
    EXPECT_EQ(RegistryEnumKey(User(), 0, name, sizeof name), kErrorNoMoreItems);
    // Preset to 9 so that the zeros below prove the call wrote both counts.
    std::uint32_t subkeys = 9, values = 9;
    EXPECT_EQ(RegistryQueryInfo(User(), &subkeys, &values), kErrorSuccess);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    // None of the calls above, failed or successful, may have made the directory.
    EXPECT_FALSE(fs::exists(home_.Dir()));
}

TEST_F(Registry, CreateOpenCloseAndNamesIgnoreCase) {
    RegistryKey created = Create("Software\\Kestro");
    ASSERT_NE(created, nullptr);
    RegistryClose(created);
    // Creating again opens what is there.
    RegistryClose(Create("SOFTWARE\\kestro\\"));

    RegistryKey opened = nullptr;
    ASSERT_EQ(RegistryOpen(User(), "software\\KESTRO", &opened), kErrorSuccess);
    // Stored as VMData and read back as vmdata, so value names ignore case just as key names do.
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_EQ(RegistrySetValue(opened, "VMData", kRegBinary, bytes, 3), kErrorSuccess);
    // size goes in as the room in the buffer, 8, and comes back as the length of the value, 3.
    std::uint32_t type = 0, size = 8;
    unsigned char got[8] = {};
    EXPECT_EQ(RegistryQueryValue(opened, "vmdata", &type, got, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegBinary);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::vector<unsigned char>(got, got + 3),
              std::vector<unsigned char>(bytes, bytes + 3));

    std::uint32_t subkeys = 0, values = 0;
    EXPECT_EQ(RegistryQueryInfo(opened, &subkeys, &values), kErrorSuccess);
    EXPECT_EQ(values, 1u);
    RegistryClose(opened);

    // The class tree is separate from the user's.
    RegistryKey inClasses = nullptr;
    EXPECT_EQ(RegistryOpen(RegistryRootKey(RegistryRoot::ClassesRoot), "Software", &inClasses),
              kErrorFileNotFound);
}

TEST_F(Registry, ValuesOfEverySizeRoundTripWithSizeQueries) {
    RegistryKey key = Create("Software\\Kestro");
    // One value name is used for all lengths, so each write after the first replaces a shorter
    // value.
    for (std::uint32_t length : {0u, 1u, 511u, 512u, 65536u}) {
        std::vector<unsigned char> value(length);
        // The pattern depends on the length too, so bytes left from an earlier value would show.
        // For length 511 the first two bytes are 255 and 6.
        for (std::uint32_t i = 0; i < length; ++i)
            value[i] = static_cast<unsigned char>(i * 7 + length);
        // For length 0, data() may be null, which must be accepted here; a null pointer with a
        // length of 4 is refused in a later test.
        ASSERT_EQ(RegistrySetValue(key, "SharedKey", kRegBinary, value.data(), length),
                  kErrorSuccess);

        std::uint32_t size = 0;
        // A null buffer asks for the size alone and succeeds.
        EXPECT_EQ(RegistryQueryValue(key, "SharedKey", nullptr, nullptr, &size), kErrorSuccess);
        EXPECT_EQ(size, length);

        // One byte short: nothing is copied and the size needed comes back.
        if (length > 0) {
            std::vector<unsigned char> small(length, 0xEE);
            size = length - 1;
            EXPECT_EQ(RegistryQueryValue(key, "SharedKey", nullptr, small.data(), &size),
                      kErrorMoreData);
            EXPECT_EQ(size, length);
            EXPECT_EQ(small, std::vector<unsigned char>(length, 0xEE));
        }

        // Four spare bytes make the room differ from the length, so size must be written back.
        // They are cut off before the comparison.
        std::vector<unsigned char> got(length + 4, 0xEE);
        size = static_cast<std::uint32_t>(got.size());
        std::uint32_t type = 0;
        EXPECT_EQ(RegistryQueryValue(key, "SharedKey", &type, got.data(), &size), kErrorSuccess);
        EXPECT_EQ(size, length);
        EXPECT_EQ(type, kRegBinary);
        got.resize(length);
        EXPECT_EQ(got, value) << length;
    }
    RegistryClose(key);
}

TEST_F(Registry, DefaultValueDeleteValueAndBadArguments) {
    RegistryKey key = Create("Software\\Kestro");
    const unsigned char one = 1;
    // A null name stores the key's default value, and the empty name below reads the same one.
    ASSERT_EQ(RegistrySetValue(key, nullptr, kRegSz, &one, 1), kErrorSuccess);
    std::uint32_t size = 0;
    EXPECT_EQ(RegistryQueryValue(key, "", nullptr, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, 1u);

    EXPECT_EQ(RegistryDeleteValue(key, "SharedKey"), kErrorFileNotFound);
    ASSERT_EQ(RegistrySetValue(key, "SharedKey", kRegBinary, &one, 1), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteValue(key, "SHAREDKEY"), kErrorSuccess);
    EXPECT_EQ(RegistryQueryValue(key, "SharedKey", nullptr, nullptr, &size), kErrorFileNotFound);

    unsigned char data[4];
    // A buffer without a size is refused, as the call could not know how much fits.
    EXPECT_EQ(RegistryQueryValue(key, "", nullptr, data, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(RegistrySetValue(key, "x", kRegBinary, nullptr, 4), kErrorInvalidParameter);
    RegistryKey bad = nullptr;
    EXPECT_EQ(RegistryOpen(nullptr, "x", &bad), kErrorInvalidHandle);
    // A leading backslash and an empty part between two backslashes are invalid, while a single
    // trailing one is accepted in an earlier test.
    EXPECT_EQ(RegistryCreate(User(), "\\lead", &bad), kErrorInvalidParameter);
    EXPECT_EQ(RegistryCreate(User(), "a\\\\b", &bad), kErrorInvalidParameter);
    EXPECT_EQ(RegistryCreate(User(), std::string(256, 'k').c_str(), &bad), kErrorInvalidParameter);
    RegistryClose(key);
}

TEST_F(Registry, DeleteKeyRefusesSubkeysAndOrphansOpenHandles) {
    RegistryClose(Create("Software\\Kestro\\Inner"));
    EXPECT_EQ(RegistryDeleteKey(User(), "Software\\Kestro"), kErrorAccessDenied);

    RegistryKey kestro = nullptr;
    ASSERT_EQ(RegistryOpen(User(), "Software\\Kestro", &kestro), kErrorSuccess);
    RegistryKey inner = nullptr;
    // Opened before the key is deleted, so that the handle outlives its key.
    ASSERT_EQ(RegistryOpen(kestro, "inner", &inner), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteKey(kestro, "INNER"), kErrorSuccess);
    EXPECT_EQ(RegistryDeleteKey(kestro, "Inner"), kErrorFileNotFound);

    const unsigned char one = 1;
    std::uint32_t size = 0;
    // A handle to a deleted key gives kErrorKeyDeleted, distinct from the kErrorFileNotFound of a
    // path that leads nowhere. The handle must still be closed.
    EXPECT_EQ(RegistrySetValue(inner, "v", kRegBinary, &one, 1), kErrorKeyDeleted);
    EXPECT_EQ(RegistryQueryValue(inner, "v", nullptr, nullptr, &size), kErrorKeyDeleted);
    RegistryClose(inner);

    // Paths are resolved below the given key: Software lies above kestro, so it is not found here.
    EXPECT_EQ(RegistryDeleteKey(kestro, "Software"), kErrorFileNotFound);
    EXPECT_EQ(RegistryDeleteKey(User(), ""), kErrorAccessDenied); // a root stays
    RegistryClose(kestro);
}

TEST_F(Registry, EnumKeyListsByNameAndReportsShortBuffers) {
    // Made in the order b, C, a but listed as a, b, C. Plain byte order would put C first, so the
    // sorting ignores case too.
    for (const char* name : {"Software\\b", "Software\\C", "Software\\a"})
        RegistryClose(Create(name));
    RegistryKey software = nullptr;
    ASSERT_EQ(RegistryOpen(User(), "Software", &software), kErrorSuccess);
    std::vector<std::string> names;
    char name[8];
    std::uint32_t index = 0;
    while (RegistryEnumKey(software, index, name, sizeof name) == kErrorSuccess) {
        names.emplace_back(name);
        ++index;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "C"}));
    EXPECT_EQ(RegistryEnumKey(software, 3, name, sizeof name), kErrorNoMoreItems);
    // The size counts the terminating null: room for 1 cannot hold "a", room for 2 just can.
    EXPECT_EQ(RegistryEnumKey(software, 0, name, 1), kErrorMoreData);
    EXPECT_EQ(RegistryEnumKey(software, 0, name, 2), kErrorSuccess);
    std::uint32_t subkeys = 0;
    EXPECT_EQ(RegistryQueryInfo(software, &subkeys, nullptr), kErrorSuccess);
    EXPECT_EQ(subkeys, 3u);
    RegistryClose(software);
}

TEST_F(Registry, KeepsToTheUserEvenWithUmaskZero) {
    // With no umask, the modes checked below come from the store itself. The mask belongs to the
    // whole process, so it is put back at once.
    const mode_t old = umask(0);
    RegistryClose(Create("Software\\Kestro"));
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(home_.Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(home_.Database().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The write-ahead log and its index follow the database's mode.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = home_.Database().string() + suffix;
        // Either side file may be absent at this point, so its mode is checked if it exists.
        if (stat(side.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
}

TEST_F(Registry, SeveralValuesReadAsOneQueryOfEachWould) {
    RegistryKey key = Create("Software\\Kestro");
    const unsigned char vm[] = {1, 2, 3, 4, 5};
    const unsigned char env[] = {9, 8};
    ASSERT_EQ(RegistrySetValue(key, "VMData", kRegBinary, vm, sizeof vm), kErrorSuccess);
    ASSERT_EQ(RegistrySetValue(key, "EnvInfo", kRegDword, env, sizeof env), kErrorSuccess);
    RegistryClose(key);

    // One value to ask for and what must come back. A value that is too long still reports its
    // type and full size, while a missing one leaves size as it was.
    struct Case {
        const char* name;
        std::uint32_t room; // 0: no buffer, the size asked for
        long result;
        std::uint32_t type;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"VMData", 16, kErrorSuccess, kRegBinary, 5},
        {"envinfo", 2, kErrorSuccess, kRegDword, 2}, // names ignore case; an exact fit
        {"VMData", 4, kErrorMoreData, kRegBinary, 5},
        {"VMData", 0, kErrorSuccess, kRegBinary, 5},
        {"SharedKey", 16, kErrorFileNotFound, kRegNone, 16},
        {"VMDATA", 16, kErrorSuccess, kRegBinary, 5}, // the same value twice
    };
    constexpr std::uint32_t n = sizeof cases / sizeof cases[0];
    unsigned char buffers[n][16];
    RegistryValueQuery queries[n];
    for (std::uint32_t i = 0; i < n; ++i) {
        std::memset(buffers[i], 0xEE, sizeof buffers[i]);
        queries[i].name = cases[i].name;
        queries[i].data = cases[i].room ? buffers[i] : nullptr;
        queries[i].size = cases[i].room ? cases[i].room : 16;
    }
    // Twice: the first walks the path, the second finds it remembered.
    for (int pass = 0; pass < 2; ++pass) {
        // The call overwrites size, so it is set again before each pass. Otherwise the query with
        // room for 4 would go into the second pass with 5 and succeed.
        for (std::uint32_t i = 0; i < n; ++i)
            queries[i].size = cases[i].room ? cases[i].room : 16;
        ASSERT_EQ(RegistryQueryValues(User(), "SOFTWARE\\kestro", queries, n), kErrorSuccess);
        for (std::uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + " pass " + std::to_string(pass));
            EXPECT_EQ(queries[i].result, cases[i].result);
            EXPECT_EQ(queries[i].type, cases[i].type);
            EXPECT_EQ(queries[i].size, cases[i].size);
            const unsigned char* expect = std::strcmp(cases[i].name, "envinfo") == 0 ? env : vm;
            if (cases[i].room && cases[i].result == kErrorSuccess) {
                EXPECT_EQ(std::memcmp(buffers[i], expect, cases[i].size), 0);
            } else if (cases[i].room) {
                // The buffers are filled once, before both passes, so this also shows that the
                // second pass left them alone.
                EXPECT_EQ(buffers[i][0], 0xEE); // nothing copied
            }
        }
    }

    RegistryValueQuery one;
    one.name = "VMData";
    // When the key itself is missing, the whole call fails and the single query carries the same
    // error.
    EXPECT_EQ(RegistryQueryValues(User(), "Software\\Missing", &one, 1), kErrorFileNotFound);
    EXPECT_EQ(one.result, kErrorFileNotFound);
    EXPECT_EQ(RegistryQueryValues(User(), "Software\\\\Kestro", &one, 1), kErrorInvalidParameter);
    EXPECT_EQ(RegistryQueryValues(nullptr, "Software", &one, 1), kErrorInvalidHandle);
    EXPECT_EQ(RegistryQueryValues(User(), "Software", nullptr, 1), kErrorInvalidParameter);
}

TEST_F(Registry, SeveralValuesBeforeAnyStoreAreNotFound) {
    RegistryValueQuery one;
    one.name = "VMData";
    // The root counts as present even without a database, so the call succeeds and just the value
    // is missing. A path below the root fails as a whole.
    EXPECT_EQ(RegistryQueryValues(User(), "", &one, 1), kErrorSuccess);
    EXPECT_EQ(one.result, kErrorFileNotFound);
    EXPECT_EQ(RegistryQueryValues(User(), "Software\\Kestro", &one, 1), kErrorFileNotFound);
    EXPECT_FALSE(fs::exists(home_.Dir()));
}

TEST_F(Registry, RefusesADirectoryOrFileOthersCanWrite) {
    RegistryClose(Create("Software\\Kestro"));
    RegistryKey key = nullptr;

    // The folder is looked at whenever the store is opened: here, after a call to another store.
    ASSERT_EQ(chmod(home_.Dir().c_str(), 0770), 0);
    {
        // Points KESTRO_HOME at a second store and restores it at the end of the block, so the
        // next call has to open the first store again.
        kestro::testing::UserHome elsewhere;
        RegistryClose(Create("Software\\Elsewhere"));
    }
    EXPECT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorAccessDenied);
    EXPECT_EQ(RegistryCreate(User(), "Software\\Other", &key), kErrorAccessDenied);

    // A store put in place of the open one, as anyone may in such a folder, is noticed on the
    // next call and meets the same check.
    ASSERT_EQ(chmod(home_.Dir().c_str(), 0700), 0);
    // Makes this store the open one again, so that the replacement below happens under an open
    // database.
    ASSERT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorSuccess);
    RegistryClose(key);
    ASSERT_EQ(chmod(home_.Dir().c_str(), 0770), 0);
    // Copied inside the same directory so that the rename swaps in a different file in one step.
    // Its contents are the same, so the refusal cannot come from them.
    const fs::path planted = home_.Dir() / "planted.db";
    fs::copy_file(home_.Database(), planted);
    fs::rename(planted, home_.Database());
    EXPECT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorAccessDenied);
    ASSERT_EQ(chmod(home_.Dir().c_str(), 0700), 0);

    // The directory is back at 0700, so the refusal now rests on the file's mode alone: 0622 lets
    // group and others write.
    ASSERT_EQ(chmod(home_.Database().c_str(), 0622), 0);
    EXPECT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorAccessDenied);
    ASSERT_EQ(chmod(home_.Database().c_str(), 0600), 0);

    // With both modes restored the store opens again, so an earlier refusal does not stick.
    ASSERT_EQ(RegistryOpen(User(), "Software\\Kestro", &key), kErrorSuccess);
    RegistryClose(key);
}

TEST_F(Registry, ADamagedDatabaseIsReportedNotTrusted) {
    fs::create_directories(home_.Dir());
    // Directory and file get modes that pass the access check, so the error reported is about the
    // contents and not kErrorAccessDenied.
    fs::permissions(home_.Dir(), fs::perms::owner_all);
    {
        std::FILE* f = std::fopen(home_.Database().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is no database, just text long enough to look like a header......", f);
        std::fclose(f);
    }
    ASSERT_EQ(chmod(home_.Database().c_str(), 0600), 0);
    RegistryKey key = nullptr;
    EXPECT_EQ(RegistryOpen(User(), "Software", &key), kErrorBadDatabase);
    EXPECT_EQ(RegistryCreate(User(), "Software", &key), kErrorBadDatabase);
    EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, FollowsTheUserDirectoryWhenItChanges) {
    RegistryClose(Create("Software\\First"));
    // Moves KESTRO_HOME while the first store is in use. It is destroyed before the fixture's
    // home_, so the saved settings are restored in reverse order.
    kestro::testing::UserHome other;
    RegistryKey key = nullptr;
    EXPECT_EQ(RegistryOpen(User(), "Software\\First", &key), kErrorFileNotFound);
}

} // namespace

// SetPIN, ChangePIN, ReplacePIN and MatchPIN over the store: what they seal, the form VMData is
// kept in, and what they refuse to touch.
#include <filesystem>
#include <tuple>

#include <sqlite3.h>

#include "agent_test_support.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/pin_vault.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

constexpr std::u16string_view kKey = u"KEY-0123456789-ABCDE";
constexpr std::u16string_view kPin = u"246810";

using Snapshot =
    std::tuple<std::vector<unsigned char>, std::vector<unsigned char>, std::vector<unsigned char>>;
Snapshot TakeSnapshot() {
    return {ReadValue(kSharedKeyName), ReadValue(kEnvInfoName), ReadValue(kVmDataName)};
}

std::string CodeNow(int seedIndex, int step = 30, int digits = 6) {
    return ReferencePasscode(TestSeed(seedIndex), PasscodeCounter(kPasscodeTestDefaultTime, step),
                             digits);
}

class PinVaultTest : public AgentTest {
  protected:
    // A fresh store holding the default registration sealed under kPin: where each case of a
    // table begins.
    void StartSealed() {
        TearDown();
        SetUp();
        Register(TestSeed(), DefaultEnvInfo());
        ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    }
    Token token_;
};

TEST_F(PinVaultTest, SetPinSealsTheSeedAndRemovesSharedKey) {
    Register(TestSeed(), DefaultEnvInfo());
    EXPECT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_TRUE(ReadValue(kSharedKeyName).empty());
    EXPECT_EQ(ReadValue(kEnvInfoName), DefaultEnvInfo());
    // Stored in the protected form, which opens to the 48-byte sealed record.
    EXPECT_NE(ReadValue(kVmDataName).size(), 48u);
    EXPECT_EQ(OpenedVmData().size(), 48u);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

TEST_F(PinVaultTest, SealingIsDeterministicAndChangePinWithThePinInForceRewritesTheSameBytes) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    const std::vector<unsigned char> first = OpenedVmData();
    ASSERT_EQ(first.size(), 48u);

    // A second registration delivering the same seed and EnvInfo, sealed the same way. The
    // protected form around the record is new each time; the record inside is not.
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_EQ(OpenedVmData(), first);

    EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinOk);
    EXPECT_EQ(OpenedVmData(), first);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

TEST_F(PinVaultTest, OnlyTheFirstSixPinBytesAndTwentyKeyBytesCount) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(u"KEY-0123456789-ABCDE-ignored", u"2468101214"), kPinOk);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
    EXPECT_EQ(token_.Fetch(u"KEY-0123456789-ABCDEFG", u"246810xyz"), CodeNow(0));
    EXPECT_EQ(token_.ChangePin(kKey, u"2468109"), kPinOk);
}

TEST_F(PinVaultTest, ShortPinAndKeyAreSpaceFilledAlikeEverywhere) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(u"k", u"12"), kPinOk);
    EXPECT_EQ(token_.Fetch(u"k", u"12"), CodeNow(0));
    // The space filling is the rule itself, so trailing spaces up to the field width are equal.
    EXPECT_EQ(token_.Fetch(u"k   ", u"12  "), CodeNow(0));
    EXPECT_EQ(token_.ChangePin(u"k", u"12"), kPinOk);
    EXPECT_EQ(token_.Fetch(u"k", u"12"), CodeNow(0));
    EXPECT_EQ(token_.Fetch(u"k", u"1"), "000000");
}

TEST_F(PinVaultTest, SetPinWithoutARealSeedOrEnvInfoLeavesTheStoreAlone) {
    struct Case {
        const char* name;
        void (*prepare)();
        int expected;
    } cases[] = {
        // The token is already protected: SharedKey is gone.
        {"no SharedKey", +[] {}, kPinNoSeed},
        {"SharedKey that does not open",
         +[] { WriteValue(kSharedKeyName, std::vector<unsigned char>(33, 0x42)); }, kPinNoSeed},
        {"SharedKey of 21 bytes",
         +[] { WriteValue(kSharedKeyName, std::vector<unsigned char>(21, 0x42)); }, kPinNoSeed},
        {"no EnvInfo",
         +[] {
             Register(TestSeed(1), DefaultEnvInfo());
             DeleteValue(kEnvInfoName);
         },
         kPinNoEnvInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartSealed());
        c.prepare();
        Snapshot before = TakeSnapshot();
        EXPECT_EQ(token_.SetPin(kKey, u"999999"), c.expected);
        EXPECT_EQ(TakeSnapshot(), before);
        // The token sealed before still works under its PIN where its EnvInfo is intact.
        if (c.expected == kPinNoSeed) {
            EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
        }
    }
}

TEST_F(PinVaultTest, ChangePinRefusesAnythingButThePinInForce) {
    struct Case {
        const char* name;
        void (*prepare)();
        std::u16string_view key;
        std::u16string_view pin;
        int expected;
    } cases[] = {
        {"a new PIN", +[] {}, kKey, u"111111", kPinNotInForce},
        {"a wrong key", +[] {}, u"KEY-0123456789-ABCDF", kPin, kPinNotInForce},
        {"an empty PIN", +[] {}, kKey, u"", kPinNotInForce},
        {"no VMData", +[] { DeleteValue(kVmDataName); }, kKey, kPin, kPinNoSeed},
        {"VMData of 47 bytes",
         +[] {
             auto vm = ReadValue(kVmDataName);
             vm.pop_back();
             WriteValue(kVmDataName, vm);
         },
         kKey, kPin, kPinNoSeed},
        {"no EnvInfo", +[] { DeleteValue(kEnvInfoName); }, kKey, kPin, kPinNoEnvInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartSealed());
        c.prepare();
        Snapshot before = TakeSnapshot();
        EXPECT_EQ(token_.ChangePin(c.key, c.pin), c.expected);
        EXPECT_EQ(TakeSnapshot(), before);
    }
}

TEST_F(PinVaultTest, ReRegistrationIsReboundByThePinInForceUntilSetPinSealsTheNewSeed) {
    Register(TestSeed(0), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    // The new registration changes the step to 15 seconds and the length to 8.
    const auto newEnv = MakeEnvInfo("KESTRO2", '2', '0', "08", "00", "20140101");
    Register(TestSeed(1), newEnv);
    EXPECT_EQ(token_.Fetch(kKey, kPin), "000000");

    EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinOk);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0, 15, 8)) << "the old seed, the new EnvInfo";
    unsigned char seed[kSeedSize];
    ASSERT_TRUE(ReadSeed(seed));
    EXPECT_EQ(std::vector<unsigned char>(seed, seed + 20), TestSeed(1));

    EXPECT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(1, 15, 8));
    EXPECT_TRUE(ReadValue(kSharedKeyName).empty());
}

// Another process holding the store's write lock makes the VMData write fail (after the store's
// busy wait). SetPIN must then keep SharedKey: deleting it would lose the only copy of the seed.
TEST_F(PinVaultTest, SetPinThatCannotStoreTheRecordKeepsSharedKey) {
    Register(TestSeed(), DefaultEnvInfo());
    const Snapshot before = TakeSnapshot();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_ + "/registry.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int rc = token_.SetPin(kKey, kPin);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(rc, kPinStoreFailed);
    EXPECT_EQ(TakeSnapshot(), before);
    // Once the store is free again the same call seals the seed.
    EXPECT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

TEST_F(PinVaultTest, ReplacePinMovesTheSealedSeedToTheNewPinAndNothingElse) {
    struct Case {
        const char* name;
        void (*prepare)();
        std::u16string_view key;
        std::u16string_view oldPin;
        int expected;
    } cases[] = {
        {"the PIN in force", +[] {}, kKey, kPin, kReplaceOk},
        {"a wrong old PIN", +[] {}, kKey, u"135790", kReplaceWrongPin},
        {"an old PIN that only begins like the PIN in force", +[] {}, kKey, u"24681",
         kReplaceWrongPin},
        {"a wrong key", +[] {}, u"KEY-0123456789-ABCDF", kPin, kReplaceWrongPin},
        // FetchPasscode refuses this record too; ChangePIN rebinds it first.
        {"EnvInfo changed since sealing",
         +[] { Register(TestSeed(1), MakeEnvInfo("OTHER", '1', '0', "06", "00", "20130416")); },
         kKey, kPin, kReplaceWrongPin},
        {"registered, never sealed", +[] { DeleteValue(kVmDataName); }, kKey, kPin,
         kReplaceNotSealed},
        {"no EnvInfo", +[] { DeleteValue(kEnvInfoName); }, kKey, kPin, kReplaceNotSealed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartSealed());
        c.prepare();
        const Snapshot before = TakeSnapshot();
        EXPECT_EQ(token_.ReplacePin(c.key, c.oldPin, u"975310"), c.expected);
        if (c.expected != kReplaceOk) {
            EXPECT_EQ(TakeSnapshot(), before) << "nothing written";
            continue;
        }
        EXPECT_EQ(token_.Fetch(kKey, kPin), "000000") << "the old PIN no longer opens it";
        EXPECT_EQ(token_.Fetch(kKey, u"975310"), CodeNow(0)) << "the same seed";
        EXPECT_EQ(ReadValue(kSharedKeyName), std::get<0>(before));
        EXPECT_EQ(ReadValue(kEnvInfoName), std::get<1>(before));
        // The new PIN is in force now: ChangePIN and ReplacePIN take it, and it can move back.
        EXPECT_EQ(token_.ChangePin(kKey, u"975310"), kPinOk);
        EXPECT_EQ(token_.ReplacePin(kKey, u"975310", kPin), kReplaceOk);
        EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
    }
    // An empty store has nothing sealed.
    TearDown();
    SetUp();
    EXPECT_EQ(token_.ReplacePin(kKey, kPin, u"975310"), kReplaceNotSealed);
    EXPECT_FALSE(StoreKeyExists());
}

TEST_F(PinVaultTest, ReplacePinThatCannotStoreTheRecordKeepsTheOldOne) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    const Snapshot before = TakeSnapshot();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_ + "/registry.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int rc = token_.ReplacePin(kKey, kPin, u"975310");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(rc, kReplaceStoreFailed);
    EXPECT_EQ(TakeSnapshot(), before);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

// VMData exactly as the previous release stored it (TestSeed(0) and DefaultEnvInfo() sealed under
// kKey and kPin, as that release's SetPIN wrote it): the record itself, with no protection.
constexpr unsigned char kPreviousReleaseVmData[48] = {
    0xd4, 0x74, 0x1f, 0xee, 0x68, 0x91, 0x24, 0x59, 0x9d, 0x25, 0xb4, 0x9a, 0x5a, 0x83, 0xd2, 0x7b,
    0xfa, 0xbc, 0x53, 0x1e, 0x5b, 0x54, 0xf3, 0xdd, 0xfc, 0x1b, 0xb8, 0x8f, 0xfc, 0xba, 0x81, 0xce,
    0x47, 0x91, 0x97, 0xfa, 0x35, 0x25, 0x95, 0xfe, 0x78, 0xf4, 0x94, 0x35, 0xe4, 0x7a, 0xf4, 0x54};

TEST_F(PinVaultTest, AStoreOfThePreviousReleaseOpensAndIsProtectedAtTheNextSeal) {
    const std::vector<unsigned char> raw(std::begin(kPreviousReleaseVmData),
                                         std::end(kPreviousReleaseVmData));
    using Seal = int (*)(Token&);
    const struct {
        const char* name;
        Seal seal;
        std::u16string_view pinAfter;
    } seals[] = {
        {"ChangePIN", +[](Token& t) { return t.ChangePin(kKey, kPin); }, kPin},
        {"ReplacePIN", +[](Token& t) { return t.ReplacePin(kKey, kPin, u"975310"); }, u"975310"},
    };
    for (const auto& seal : seals) {
        SCOPED_TRACE(seal.name);
        TearDown();
        SetUp();
        WriteValue(kEnvInfoName, DefaultEnvInfo());
        WriteValue(kVmDataName, raw);
        EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
        EXPECT_EQ(ReadValue(kVmDataName), raw) << "reading alone rewrites nothing";

        ASSERT_EQ(seal.seal(token_), 0);
        const std::vector<unsigned char> stored = ReadValue(kVmDataName);
        EXPECT_NE(stored.size(), raw.size());
        EXPECT_EQ(std::search(stored.begin(), stored.end(), raw.begin(), raw.begin() + 16),
                  stored.end())
            << "the record is not stored in the clear any more";
        EXPECT_EQ(token_.Fetch(kKey, seal.pinAfter), CodeNow(0));
        // ChangePIN with the PIN in force seals the very same record, now protected.
        if (seal.pinAfter == kPin) {
            EXPECT_EQ(OpenedVmData(), raw);
        }
    }
}

TEST_F(PinVaultTest, AStoreCopiedToAnotherHomeDoesNotOpen) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    ASSERT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));

    // Another user's (or machine's) home: the same store file, but not this home's key.
    const std::string elsewhere = home_ + "-elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
    std::filesystem::copy_file(home_ + "/registry.db", elsewhere + "/registry.db");
    setenv("KESTRO_HOME", elsewhere.c_str(), 1);
    EXPECT_EQ(token_.Fetch(kKey, kPin), "000000") << "the right PIN and key, the wrong home";
    EXPECT_EQ(token_.ReplacePin(kKey, kPin, u"975310"), kReplaceNotSealed);
    EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinNoSeed);
    setenv("KESTRO_HOME", home_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(elsewhere, ignored);
    // At home it still opens.
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

TEST_F(PinVaultTest, MatchPinCannotCheckAndSaysSoWithoutTouchingAnything) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    Snapshot before = TakeSnapshot();
    for (std::u16string_view pin : {kPin, std::u16string_view(u"000000"), std::u16string_view()}) {
        Bstr p(pin);
        int rc = 12345;
        EXPECT_EQ(token_->MatchPIN(p.get(), &rc), S_OK);
        EXPECT_EQ(rc, kMatchPinUnchecked);
    }
    int rc = 0;
    EXPECT_EQ(token_->MatchPIN(nullptr, &rc), S_OK);
    EXPECT_EQ(rc, kMatchPinUnchecked);
    EXPECT_EQ(TakeSnapshot(), before);
}

} // namespace
} // namespace kestro::agent::test

// SetPIN, ChangePIN and MatchPIN over the store: what they seal, and what they refuse to touch.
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
    Token token_;
};

TEST_F(PinVaultTest, SetPinSealsTheSeedAndRemovesSharedKey) {
    Register(TestSeed(), DefaultEnvInfo());
    EXPECT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_TRUE(ReadValue(kSharedKeyName).empty());
    EXPECT_EQ(ReadValue(kEnvInfoName), DefaultEnvInfo());
    EXPECT_EQ(ReadValue(kVmDataName).size(), 48u);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow(0));
}

TEST_F(PinVaultTest, SealingIsDeterministicAndChangePinWithThePinInForceRewritesTheSameBytes) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    const std::vector<unsigned char> first = ReadValue(kVmDataName);

    // A second registration delivering the same seed and EnvInfo, sealed the same way.
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_EQ(ReadValue(kVmDataName), first);

    EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinOk);
    EXPECT_EQ(ReadValue(kVmDataName), first);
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
        TearDown();
        SetUp();
        Register(TestSeed(), DefaultEnvInfo());
        ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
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
        TearDown();
        SetUp();
        Register(TestSeed(), DefaultEnvInfo());
        ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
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

// FetchPasscode end to end from a registered and sealed store, against OpenSSL's HMAC-SHA1.
#include <tuple>

#include "agent_test_support.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

// Drives FetchPasscode through the whole chain: an EnvInfo with a chosen step and length is
// registered, SetPIN seals the seed, the clock is set, and the result is compared with
// ReferencePasscode, which computes the code independently. The counter is the number of whole
// steps since kPasscodeEpoch. The tests cover the format table, step boundaries, clocks before the
// epoch and records that do not open. A real code needs the sealing before the fetch, but the
// clock may move afterwards without sealing again.
constexpr std::u16string_view kKey = u"0123456789ABCDEFGHIJ";
constexpr std::u16string_view kPin = u"135790";

class PasscodeTest : public AgentTest {
  protected:
    // Registers afresh each time because SetPIN removes the registered seed once it is sealed. A
    // failed ASSERT here leaves only this helper, so the calling test goes on.
    void Seal(const std::vector<unsigned char>& env, int seedIndex = 0) {
        Register(TestSeed(seedIndex), env);
        ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
    }
    Token token_;
};

struct Format {
    char stepCode;
    int step;
    const char* length;
    int digits;
};

TEST_F(PasscodeTest, MatchesTheIndependentComputationForEveryStepAndLength) {
    // Step code 1 means 30 seconds, 2 means 15, and the other codes tried give 60. Length fields
    // such as 00, blanks or 09 fall back to 6 digits, while a space-padded 7 is still read as 7.
    const Format formats[] = {{'1', 30, "06", 6}, {'1', 30, "07", 7}, {'1', 30, "08", 8},
                              {'2', 15, "06", 6}, {'2', 15, "07", 7}, {'2', 15, "08", 8},
                              {'0', 60, "06", 6}, {'9', 60, "07", 7}, {' ', 60, "08", 8},
                              {'1', 30, "00", 6}, {'1', 30, "  ", 6}, {'1', 30, "09", 6},
                              {'1', 30, " 7", 7}};
    for (const Format& f : formats) {
        SCOPED_TRACE(std::string("step code '") + f.stepCode + "' length \"" + f.length + '"');
        Seal(MakeEnvInfo("KESTRO", f.stepCode, '0', f.length, "00", "20130416"));
        bool sawLeadingZero = false;
        // Consecutive steps from a fixed time; with a fixed seed some codes start with 0.
        for (int k = 0; k < 40; ++k) {
            // Each pass moves the clock by one step, so the counter rises by exactly one and 40
            // different counters are tried per format.
            std::int64_t t = kPasscodeTestDefaultTime + std::int64_t(k) * f.step;
            SetClock(t);
            std::uint32_t counter = static_cast<std::uint32_t>((t - kPasscodeEpoch) / f.step);
            std::string expected = ReferencePasscode(TestSeed(), counter, f.digits);
            ASSERT_EQ(token_.Fetch(kKey, kPin), expected) << "t=" << t;
            sawLeadingZero |= expected[0] == '0';
        }
        EXPECT_TRUE(sawLeadingZero) << "the table should exercise a leading zero";
    }
}

TEST_F(PasscodeTest, ChangesExactlyAtStepBoundaries) {
    for (const Format& f :
         {Format{'1', 30, "06", 6}, Format{'2', 15, "06", 6}, Format{'3', 60, "08", 8}}) {
        SCOPED_TRACE(f.step);
        Seal(MakeEnvInfo("KESTRO", f.stepCode, '0', f.length, "00", "20130416"));
        // A whole minute: steps begin at seconds 0, 15, 30 and 45 as the step allows.
        std::int64_t minute = kPasscodeEpoch + 60 * 7000000;
        // The minute lies a multiple of 60 seconds past the epoch, so 15, 30 and 60 all divide it.
        // A 15-second step gives four starts, a 60-second step only one.
        for (std::int64_t start = minute; start < minute + 60; start += f.step) {
            SetClock(start);
            std::string first = token_.Fetch(kKey, kPin);
            SetClock(start + f.step - 1);
            EXPECT_EQ(token_.Fetch(kKey, kPin), first) << "within the step at " << start;
            SetClock(start - 1);
            EXPECT_NE(token_.Fetch(kKey, kPin), first) << "before the step at " << start;
            EXPECT_EQ(first,
                      ReferencePasscode(
                          TestSeed(), static_cast<std::uint32_t>((start - kPasscodeEpoch) / f.step),
                          f.digits));
        }
    }
}

TEST_F(PasscodeTest, ClocksBeforeTheEpochTruncateTowardZero) {
    Seal(MakeEnvInfo("KESTRO", '1', '0', "06", "00", "20130416"));
    constexpr std::int64_t e = kPasscodeEpoch;
    // Integer division drops the fraction: 29 seconds before the epoch gives -29 / 30 = 0, 30 and
    // 59 seconds before give -1, and 60 before gives -2. Rounding down would give -1 already at
    // one second before.
    struct Case {
        std::int64_t t;
        std::int32_t counter;
    } cases[] = {{e - 29, 0},  {e - 1, 0},   {e, 0},       {e + 29, 0},
                 {e - 30, -1}, {e - 59, -1}, {e - 60, -2}, {0, static_cast<std::int32_t>(-e / 30)}};
    std::string zero = ReferencePasscode(TestSeed(), 0, 6);
    for (const Case& c : cases) {
        SetClock(c.t);
        // A negative counter enters the computation as its unsigned 32-bit wrap, so -1 becomes
        // 4294967295.
        EXPECT_EQ(token_.Fetch(kKey, kPin),
                  ReferencePasscode(TestSeed(), static_cast<std::uint32_t>(c.counter), 6))
            << "t=" << c.t;
    }
    // Counter 0 spans two steps, so the codes either side of the epoch are the same.
    SetClock(e - 29);
    EXPECT_EQ(token_.Fetch(kKey, kPin), zero);
}

TEST_F(PasscodeTest, EveryWayTheRecordFailsToOpenAnswersSixZeros) {
    // Eight digits configured: the failure passcode stays six zeros.
    const auto env = MakeEnvInfo("KESTRO", '1', '0', "08", "00", "20130416");
    using Env = std::vector<unsigned char>;
    struct Scenario {
        const char* name;
        bool seal;                      // SetPIN after registering
        void (*afterwards)(const Env&); // what happens to the store then
        std::u16string_view key;
        std::u16string_view pin;
    };
    // The unary plus turns a lambda into a plain function pointer, which rules out captures; that
    // is why env is handed over as an argument.
    auto nothing = +[](const Env&) {};
    const Scenario scenarios[] = {
        {"wrong PIN", true, nothing, kKey, u"135791"},
        {"wrong key", true, nothing, u"0123456789ABCDEFGHIK", kPin},
        {"short PIN", true, nothing, kKey, u"13579"},
        {"registered, never sealed", false, nothing, kKey, kPin},
        {"VMData absent", true, +[](const Env&) { DeleteValue(kVmDataName); }, kKey, kPin},
        {"EnvInfo absent", true, +[](const Env&) { DeleteValue(kEnvInfoName); }, kKey, kPin},
        {"EnvInfo byte 13 changed", true,
         +[](const Env& e) {
             Env changed = e;
             changed[13] = '1';
             WriteValue(kEnvInfoName, changed);
         },
         kKey, kPin},
        {"re-registered with another EnvInfo", true,
         +[](const Env& e) {
             Env changed = e;
             changed[0] = 'X';
             Register(TestSeed(1), changed);
         },
         kKey, kPin},
        {"EnvInfo one byte long", true,
         +[](const Env& e) {
             Env longer = e;
             longer.push_back(' ');
             WriteValue(kEnvInfoName, longer);
         },
         kKey, kPin},
        {"VMData cut short", true,
         +[](const Env&) {
             Env vm = ReadValue(kVmDataName);
             vm.pop_back();
             WriteValue(kVmDataName, vm);
         },
         kKey, kPin},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Restarts the fixture by hand so that no scenario inherits stored values from the one
        // before. The calls stay paired with the framework's own SetUp before the test and
        // TearDown after it.
        TearDown();
        SetUp();
        Register(TestSeed(), env);
        if (s.seal) {
            ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
        }
        s.afterwards(env);
        // Taken after the store was altered, so that only changes made by the fetch itself would
        // show; a deleted value reads as empty both times.
        auto before = std::make_tuple(ReadValue(kSharedKeyName), ReadValue(kEnvInfoName),
                                      ReadValue(kVmDataName));
        EXPECT_EQ(token_.Fetch(s.key, s.pin), "000000");
        EXPECT_EQ(before, std::make_tuple(ReadValue(kSharedKeyName), ReadValue(kEnvInfoName),
                                          ReadValue(kVmDataName)))
            << "FetchPasscode changes nothing";
    }
    // And the same store opens with the right PIN and key.
    TearDown();
    SetUp();
    Register(TestSeed(), env);
    ASSERT_EQ(token_.SetPin(kKey, kPin), 0);
    // Control case: a real eight-digit code here shows that the zeros above came from each
    // scenario's change and not from the common setup.
    EXPECT_EQ(token_.Fetch(kKey, kPin),
              ReferencePasscode(TestSeed(), PasscodeCounter(kPasscodeTestDefaultTime, 30), 8));
}

} // namespace
} // namespace kestro::agent::test

// GetEnvInfo's text for stored records.
#include "agent_test_support.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

class EnvInfoTest : public AgentTest {
  protected:
    std::u16string Describe(const std::vector<unsigned char>& env) {
        // Bypasses registration, so malformed records reach the store too. The one token_ serves
        // successive records, so its report has to follow the store.
        WriteValue(kEnvInfoName, env);
        return token_.EnvInfo();
    }
    // Constructed before SetUp runs, so the object exists before KESTRO_HOME points at the test's
    // directory.
    Token token_;
};

TEST_F(EnvInfoTest, FormatsTheFiveItems) {
    // Step codes 1, 2 and 7 give 30, 15 and 60. Trailing label blanks go but leading ones stay,
    // "x1" reads as 0 and "-5" keeps its sign, and the date is split 4-2-2 without a check for
    // digits.
    struct Case {
        std::vector<unsigned char> env;
        std::u16string text;
    } cases[] = {
        {MakeEnvInfo("KESTRO", '1', '0', "06", "00", "20130416"),
         u"KESTRO___30___6___0___2013\uB144 04\uC6D4 16\uC77C"},
        {MakeEnvInfo("            ", '2', '0', "08", "07", "19991231"),
         u"___15___8___7___1999\uB144 12\uC6D4 31\uC77C"},
        {MakeEnvInfo("  Front Desk", '7', 'x', " 7", "x1", "20010203"),
         u"  Front Desk___60___7___0___2001\uB144 02\uC6D4 03\uC77C"},
        {MakeEnvInfo("A B", '1', '0', "-5", "12", "ABCDEFGH"),
         u"A B___30___-5___12___ABCD\uB144 EF\uC6D4 GH\uC77C"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(c.env), c.text);
}

TEST_F(EnvInfoTest, LabelEndsAtItsFirstZeroByte) {
    auto env = MakeEnvInfo("AB CD  ", '1', '0', "06", "00", "20130416");
    // The Z behind the zero byte must not show up in the text.
    env[5] = 0;
    env[6] = 'Z';
    EXPECT_EQ(Describe(env), u"AB CD___30___6___0___2013\uB144 04\uC6D4 16\uC77C");
    env[2] = 0;
    EXPECT_EQ(Describe(env), u"AB___30___6___0___2013\uB144 04\uC6D4 16\uC77C");
}

TEST_F(EnvInfoTest, HangulLabelBytesComeOutAsHangul) {
    auto env = MakeEnvInfo("\xC5\xE4\xC5\xAB", '1', '0', "06", "00", "20130416"); // 토큰
    EXPECT_EQ(Describe(env), u"\uD1A0\uD070___30___6___0___2013\uB144 04\uC6D4 16\uC77C");
}

TEST_F(EnvInfoTest, NoRecordIsTheEmptyText) {
    EXPECT_EQ(token_.EnvInfo(), u"");
    auto env = DefaultEnvInfo();
    // A zero first byte means no record at all, whereas the all-blank label above still yields the
    // other four items.
    env[0] = 0;
    EXPECT_EQ(Describe(env), u"");
    env = DefaultEnvInfo();
    env.pop_back();
    EXPECT_EQ(Describe(env), u"") << "a record cut short is no record";
}

TEST_F(EnvInfoTest, SetPinLeavesTheReportUnchanged) {
    Register(TestSeed(), DefaultEnvInfo());
    std::u16string before = token_.EnvInfo();
    // SetPin must succeed here, or an unchanged report would prove nothing.
    ASSERT_EQ(token_.SetPin(u"key", u"123456"), 0);
    EXPECT_EQ(token_.EnvInfo(), before);
}

} // namespace
} // namespace kestro::agent::test

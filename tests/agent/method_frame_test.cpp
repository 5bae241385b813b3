// The method frame: argument conversion to ANSI (code page 949), entry values of the
// out-parameters, result strings, and null out pointers.
#include "agent_test_support.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/pin_vault.h"

namespace kestro::agent::test {
namespace {

class MethodFrameTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        Register(TestSeed(), DefaultEnvInfo());
        code_ = ReferencePasscode(TestSeed(), PasscodeCounter(kPasscodeTestDefaultTime, 30), 6);
    }
    std::string code_;
    Token token_;
};

TEST_F(MethodFrameTest, NullBstrIsTheEmptyText) {
    int rc = 1;
    ASSERT_EQ(token_->SetPIN(nullptr, nullptr, &rc), S_OK);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(token_.Fetch(u"", u""), code_);
    Bstr code;
    ASSERT_EQ(token_->FetchPasscode(nullptr, nullptr, code.out()), S_OK);
    EXPECT_EQ(code.ascii(), code_);
    EXPECT_EQ(token_.ChangePin(u"", u""), 0);
}

TEST_F(MethodFrameTest, TextEndsAtAnEmbeddedNul) {
    // Five units with a NUL after the fourth: the length prefix is not consulted.
    Bstr pin(std::u16string_view(u"1234\0"
                                 u"56",
                                 7));
    Bstr key(u"key");
    int rc = 1;
    ASSERT_EQ(token_->SetPIN(key.get(), pin.get(), &rc), S_OK);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(token_.Fetch(u"key", u"1234"), code_);
    EXPECT_EQ(token_.Fetch(u"key", u"123456"), "000000");
}

TEST_F(MethodFrameTest, CharacterOutsideCp949ReachesTheBodyAsQuestionMark) {
    ASSERT_EQ(token_.SetPin(u"key", u"12\u0E014"), 0); // THAI CHARACTER KO KAI
    EXPECT_EQ(token_.Fetch(u"key", u"12?4"), code_);
    EXPECT_EQ(token_.Fetch(u"key", u"12\U0001F600"
                                   u"4"),
              code_)
        << "astral too";
}

TEST_F(MethodFrameTest, HangulArgumentsBecomeTheirCp949Bytes) {
    // 가나다 is B0 A1 B3 AA B4 D9: exactly the six bytes of the PIN field.
    const std::string_view pinBytes = "\xB0\xA1\xB3\xAA\xB4\xD9";
    ASSERT_EQ(token_.SetPin(u"\uD0A4", u"\uAC00\uB098\uB2E4"), 0); // key 키 = C5 B0
    char out[kPasscodeBufferSize];
    ComputePasscode("\xC5\xB0", pinBytes, out);
    EXPECT_EQ(std::string(out), code_);

    // And the other way round: sealed from the bytes, opened with the Hangul text.
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(SealSeed("\xC5\xB0", "\xB0\xA1\xB3\xAA"), kPinOk); // 가나
    EXPECT_EQ(token_.Fetch(u"\uD0A4", u"\uAC00\uB098"), code_);
    EXPECT_EQ(token_.Fetch(u"\uD0A4", u"\uAC00\uB098\uB2E4"), "000000");
}

TEST_F(MethodFrameTest, OutParametersAreSetAtEntryAndResultsAreFreshStrings) {
    BSTR garbage = reinterpret_cast<BSTR>(0x1);
    {
        BSTR code = garbage, desc = garbage;
        int rc = 7;
        Bstr id(u"user1"), auth(u"1234567890");
        ASSERT_EQ(token_->RegisterOTP(id.get(), auth.get(), &code, &desc, &rc), S_OK);
        EXPECT_EQ(rc, -101);
        ASSERT_NE(code, nullptr);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(code), SysStringLen(code)), u"CE1001");
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(desc), SysStringLen(desc)),
                  u"OTP server connection failed");
        SysFreeString(code);
        SysFreeString(desc);
    }
    {
        // Nothing stored: the passcode and the information are still real, owned strings.
        DeleteValue("EnvInfo");
        BSTR first = garbage, second = garbage, info = garbage;
        ASSERT_EQ(token_->FetchPasscode(nullptr, nullptr, &first), S_OK);
        ASSERT_EQ(token_->FetchPasscode(nullptr, nullptr, &second), S_OK);
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(SysStringLen(first), 6u);
        ASSERT_EQ(token_->GetEnvInfo(&info), S_OK);
        ASSERT_NE(info, nullptr) << "an empty text is an empty string, not null";
        EXPECT_EQ(SysStringLen(info), 0u);
        SysFreeString(first);
        SysFreeString(second);
        SysFreeString(info);
    }
}

TEST_F(MethodFrameTest, NullOutPointersAreSkipped) {
    Bstr a(u"a"), b(u"b");
    EXPECT_EQ(token_->RegisterOTP(a.get(), b.get(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(token_->SetPIN(a.get(), b.get(), nullptr), S_OK);
    EXPECT_EQ(token_->ChangePIN(a.get(), b.get(), nullptr), S_OK);
    EXPECT_EQ(token_->FetchPasscode(a.get(), b.get(), nullptr), S_OK);
    EXPECT_EQ(token_->GetEnvInfo(nullptr), S_OK);
    EXPECT_EQ(token_->MatchPIN(a.get(), nullptr), S_OK);
    // The store saw the SetPIN all the same.
    EXPECT_EQ(token_.Fetch(u"a", u"b"), code_);
}

TEST_F(MethodFrameTest, TwoObjectsGiveTheSameResults) {
    Token other;
    ASSERT_EQ(token_.SetPin(u"key", u"123456"), 0);
    EXPECT_EQ(other.Fetch(u"key", u"123456"), token_.Fetch(u"key", u"123456"));
    EXPECT_EQ(other.EnvInfo(), token_.EnvInfo());
}

} // namespace
} // namespace kestro::agent::test

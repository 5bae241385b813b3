// The data-protection key in the desktop keyring. These cases run only inside
// keyring_session.sh (a session bus with a GNOME Keyring of its own, see tests/agent's
// CMakeLists.txt); elsewhere they skip. The keyring is checked with secret-tool, a client of its
// own, not through the code under test.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent_test_support.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/pin_vault.h"
#include "kestro/agent/token_store.h"
#include "kestro/platform/protect.h"

namespace kestro::agent::test {
namespace {

constexpr std::u16string_view kKey = u"KEY-0123456789-ABCDE";
constexpr std::u16string_view kPin = u"246810";

std::string CodeNow() {
    return ReferencePasscode(TestSeed(), PasscodeCounter(kPasscodeTestDefaultTime, 30), 6);
}

// What secret-tool finds for the key item of home: empty when there is none.
std::string KeyringItem(const std::string& home) {
    const std::string command =
        "secret-tool lookup application kestro purpose data-protection home '" + home + "'";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    return text;
}

// Takes the session bus away from this process while it lives.
class WithoutSessionBus {
  public:
    WithoutSessionBus() {
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            saved_ = bus;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~WithoutSessionBus() {
        if (saved_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    }

  private:
    std::optional<std::string> saved_;
};

class KeyringTest : public AgentTest {
  protected:
    void SetUp() override {
        if (!std::getenv("KESTRO_KEYRING_SESSION"))
            GTEST_SKIP() << "needs a session bus with a keyring: run through keyring_session.sh";
        AgentTest::SetUp();
    }
    void TearDown() override {
        if (std::getenv("KESTRO_KEYRING_SESSION")) {
            std::string ignored;
            platform::MoveProtectionKey(platform::ProtectionKeyPlace::KeyFile, ignored);
            AgentTest::TearDown();
        }
    }
    bool KeyFileExists() const { return std::filesystem::exists(home_ + "/protect.key"); }
    Token token_;
};

TEST_F(KeyringTest, WhereTheServiceAnswersTheKeyIsInTheKeyringAndNotInAFile) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow());
    EXPECT_FALSE(KeyFileExists());
    EXPECT_EQ(KeyringItem(home_).size(), 64u) << "32 bytes as hexadecimal text";
    const platform::ProtectionKeyState state = platform::DescribeProtectionKey();
    EXPECT_EQ(state.inUse, platform::ProtectionKeyPlace::SecretService);
    EXPECT_TRUE(state.secretServiceReachable);

    // Moved to the key file on request, and back: every form keeps opening.
    std::string why;
    ASSERT_TRUE(platform::MoveProtectionKey(platform::ProtectionKeyPlace::KeyFile, why)) << why;
    EXPECT_TRUE(KeyFileExists());
    EXPECT_EQ(KeyringItem(home_), "");
    EXPECT_EQ(platform::DescribeProtectionKey().inUse, platform::ProtectionKeyPlace::KeyFile);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow());
    ASSERT_TRUE(platform::MoveProtectionKey(platform::ProtectionKeyPlace::SecretService, why))
        << why;
    EXPECT_FALSE(KeyFileExists());
    EXPECT_EQ(KeyringItem(home_).size(), 64u);
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow());
    EXPECT_EQ(token_.ReplacePin(kKey, kPin, u"975310"), kReplaceOk);
    EXPECT_EQ(token_.Fetch(kKey, u"975310"), CodeNow());
}

TEST_F(KeyringTest, WithoutASessionBusTheKeyFileServesAndStaysTheKeyAfterwards) {
    {
        WithoutSessionBus noBus;
        Register(TestSeed(), DefaultEnvInfo());
        ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
        EXPECT_TRUE(KeyFileExists());
        EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow()) << "the same passcodes as the keyring's";
        EXPECT_EQ(platform::DescribeProtectionKey().inUse, platform::ProtectionKeyPlace::KeyFile);
    }
    // A session bus later on moves nothing by itself.
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow());
    EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinOk);
    EXPECT_TRUE(KeyFileExists());
    EXPECT_EQ(KeyringItem(home_), "");
    EXPECT_EQ(platform::DescribeProtectionKey().inUse, platform::ProtectionKeyPlace::KeyFile);
}

TEST_F(KeyringTest, AKeyInAKeyringOutOfReachIsNeverReplacedByANewKeyFile) {
    Register(TestSeed(), DefaultEnvInfo());
    ASSERT_EQ(token_.SetPin(kKey, kPin), kPinOk);
    ASSERT_FALSE(KeyFileExists());
    {
        WithoutSessionBus noBus;
        EXPECT_EQ(token_.Fetch(kKey, kPin), "000000");
        EXPECT_EQ(token_.ChangePin(kKey, kPin), kPinNoSeed) << "VMData does not open here";
        unsigned char seed[kSeedSize] = {};
        EXPECT_FALSE(StoreRegistration(seed, DefaultEnvInfo().data()))
            << "no second key may be made";
        EXPECT_FALSE(KeyFileExists());
    }
    EXPECT_EQ(token_.Fetch(kKey, kPin), CodeNow());
}

} // namespace
} // namespace kestro::agent::test

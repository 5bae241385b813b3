// GetNtpTime and GetNtpTimeSecond when no time can be had. The query itself is tested with the
// time client; here only what the two methods hand out on failure.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "agent_test_support.h"

namespace kestro::agent::test {
namespace {

class NetworkTimeTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(home_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        AgentTest::TearDown();
    }
    std::filesystem::path previous_;
    Token token_;
};

TEST_F(NetworkTimeTest, FailureGivesAnEmptyTextAndMinusOne) {
    // The broadcast address is refused by the socket layer at once: no packet leaves the host.
    std::ofstream(std::filesystem::path(home_) / "KestroConfiguration.ini")
        << "[Environment]\nNTPServer=255.255.255.255\n";
    BSTR text = reinterpret_cast<BSTR>(0x1);
    ASSERT_EQ(token_->GetNtpTime(&text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);

    int second = 42;
    ASSERT_EQ(token_->GetNtpTimeSecond(&second), S_OK);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(token_->GetNtpTime(nullptr), S_OK);
    EXPECT_EQ(token_->GetNtpTimeSecond(nullptr), S_OK);
}

} // namespace
} // namespace kestro::agent::test

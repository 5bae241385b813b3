// The Authorization header the API takes: the bearer scheme in any case (RFC 9110 11.1), one or
// more spaces, then exactly the token.
#include "api/api_token.h"
#include "otpd_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace otpd_test {
namespace {

constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";

TEST(ApiToken, TheSchemeIsCaseInsensitiveAndTheTokenExact) {
    TempDir dir;
    const std::string path = dir.file("api.token");
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before load reads it. Its newline must not count as part of the token, since the headers
    // below match without one.
    std::ofstream(path) << kToken << "\n";
    chmod(path.c_str(), 0600);
    std::string error;
    auto token = otpd::ApiToken::load(path, error);
    // A failed load has to end the test here, because the loop below dereferences token.
    ASSERT_TRUE(token) << error;
    const std::string t = kToken;
    // Blanks after the token are accepted, but a tab instead of the space before it is not, nor is
    // a token one character longer or shorter.
    struct Case {
        std::string header;
        bool matches;
    } cases[] = {
        {"Bearer " + t, true},
        {"bearer " + t, true},
        {"BEARER " + t, true},
        {"bEaReR " + t, true},
        {"Bearer   " + t, true},
        {"Bearer " + t + " \t", true},
        {"Bearer " + t + "x", false},
        {"Bearer " + t.substr(1), false},
        {"Bearer x" + t, false},
        {"Bearer " + t + " " + t, false},
        {"Bearer\t" + t, false},
        {"Bearer" + t, false},
        {"Bearerx " + t, false},
        {"Beare " + t, false},
        {"Basic " + t, false},
        {t, false},
        {"Bearer ", false},
        {"Bearer", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The added quotes make trailing blanks and the empty header visible in a failure message.
        SCOPED_TRACE("\"" + c.header + "\"");
        EXPECT_EQ(token->matches_header(c.header), c.matches);
    }
}

} // namespace
} // namespace otpd_test

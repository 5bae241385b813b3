// The per-address limit on wrong API tokens, as a table over given times.
#include "policy/api_rate_limit.h"
#include "service/serve_config.h"

#include <gtest/gtest.h>

namespace {

using otpd::ApiRateLimit;
using std::chrono::seconds;

TEST(ApiRateLimit, RefusesAnAddressOverItsFailuresUntilItsWindowEnds) {
    ApiRateLimit::Settings settings = otpd::kApiTokenLimitDefaults;
    settings.max_failures = 3;
    settings.window = seconds(60);
    const auto t0 = ApiRateLimit::Clock::time_point{} + seconds(1000);
    struct Step {
        int at; // seconds after t0
        const char* address;
        bool fail;    // a wrong token at this moment, after the check
        bool allowed; // what the check says first
    } steps[] = {
        {0, "10.0.0.1", true, true},    {1, "10.0.0.1", true, true},
        {2, "10.0.0.1", true, true},    {3, "10.0.0.1", false, false}, // third failure: refused
        {3, "10.0.0.2", true, true}, // another address keeps its own count
        {59, "10.0.0.1", false, false}, {60, "10.0.0.1", false, true}, // window over
        {61, "10.0.0.1", true, true},   {62, "10.0.0.1", true, true},
        {63, "10.0.0.1", false, true}, // a new window: two failures so far
    };
    ApiRateLimit limit(settings);
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.address) + " at +" + std::to_string(s.at));
        auto now = t0 + seconds(s.at);
        EXPECT_EQ(limit.allowed(s.address, now), s.allowed);
        if (s.fail) {
            limit.failed(s.address, now);
        }
    }
}

TEST(ApiRateLimit, AFloodOfAddressesCannotGrowTheTable) {
    ApiRateLimit::Settings settings = otpd::kApiTokenLimitDefaults;
    settings.max_failures = 1;
    settings.max_addresses = 100;
    ApiRateLimit limit(settings);
    const auto t0 = ApiRateLimit::Clock::time_point{} + seconds(1000);
    limit.failed("victim-of-eviction", t0);
    for (int i = 0; i < 1000; ++i) {
        limit.failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                     t0 + seconds(1));
    }
    EXPECT_LE(limit.remembered(), 100u);
    // The oldest window went first, and the newest addresses are still held to their limit.
    EXPECT_TRUE(limit.allowed("victim-of-eviction", t0 + seconds(2)));
    EXPECT_FALSE(limit.allowed("10.1.3.231", t0 + seconds(2)));
}

} // namespace

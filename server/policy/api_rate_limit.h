// Wrong API tokens per peer address: after `max_failures` within `window` the address's wrong
// tokens are refused outright until the window that began with its first failure has passed.
// It is asked only about wrong tokens: the right one is served from any address. Pure logic on
// the times it is given, so every rule is a table test.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace otpd {

class ApiRateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // The values `serve` runs with are kApiTokenLimitDefaults (service/serve_config.h).
    struct Settings {
        int max_failures = 0;
        std::chrono::seconds window{0};
        // Addresses remembered at most; the oldest windows make room first.
        std::size_t max_addresses = 0;
    };

    explicit ApiRateLimit(const Settings& settings) : settings_(settings) {}

    // True when a wrong token from `address` is still answered as wrong (and counted), false
    // once the address is over its limit.
    bool allowed(const std::string& address, Clock::time_point now);

    // A wrong or missing token from `address`.
    void failed(const std::string& address, Clock::time_point now);

    std::size_t remembered() const { return windows_.size(); }

  private:
    struct Window {
        Clock::time_point started;
        int failures = 0;
    };
    void forget_expired(Clock::time_point now);

    Settings settings_;
    std::unordered_map<std::string, Window> windows_;
};

} // namespace otpd

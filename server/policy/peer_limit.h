// Wrong authorization codes per peer address: after a few, each further attempt must wait
// longer since the last wrong one, and after many the address is refused until it has been
// quiet for a while. Failures against any user count, so spreading guesses over names or
// connections gains nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace otpd::policy {

// The values `serve` runs with are kPeerLimitDefaults (service/serve_config.h).
struct PeerLimitSettings {
    int slow_after = 0;   // wrong codes answered at full speed
    int refuse_after = 0; // wrong codes after which the address is refused
    std::int64_t max_wait_seconds = 0;
    std::int64_t forget_seconds = 0; // quiet time after which an address starts afresh
};

struct PeerRecord {
    int failures = 0;
    std::int64_t last_failure = 0;
};

enum class PeerVerdict { allow, wait, refuse };

// `wait`: the attempt came before the address's delay ran out; `refuse`: too many wrong codes.
// Neither is checked against any code.
PeerVerdict judge_peer(const PeerRecord& record, const PeerLimitSettings& settings,
                       std::int64_t now);

PeerRecord after_peer_failure(const PeerRecord& record, const PeerLimitSettings& settings,
                              std::int64_t now);

// The records of one server process, shared by its connections.
class PeerLimit {
  public:
    explicit PeerLimit(PeerLimitSettings settings) : settings_(settings) {}

    PeerVerdict judge(const std::string& address, std::int64_t now);
    void failed(const std::string& address, std::int64_t now);

  private:
    void forget_quiet(std::int64_t now);

    PeerLimitSettings settings_;
    std::mutex mutex_;
    std::unordered_map<std::string, PeerRecord> records_;
};

// "1.2.3.4:5678" -> "1.2.3.4", "[::1]:5678" -> "::1"; anything else unchanged.
std::string address_of(const std::string& peer);

} // namespace otpd::policy

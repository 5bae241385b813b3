// The token's side of the registration exchange, written independently with OpenSSL: parse the
// parameter block, answer with g^x mod p, derive key = K[0..15] and IV = K[16..31] from the
// shared secret without leading zeros, and seal the 136-byte request with AES-128-CBC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace otpd_test {

using Bytes = std::vector<std::uint8_t>;

// A blocking TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_loopback(int port);
// The same to `address` (an IPv4 or IPv6 literal), bound to `source` when one is given.
int connect_to(const std::string& address, int port, const std::string& source = "");

class TokenConnection {
  public:
    explicit TokenConnection(int port, const std::string& address = "127.0.0.1",
                             const std::string& source = "");
    ~TokenConnection();
    TokenConnection(const TokenConnection&) = delete;
    TokenConnection& operator=(const TokenConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_raw(const Bytes& bytes);
    bool send_frame(const Bytes& body);
    // Nothing when the peer closes or `timeout_ms` passes first.
    std::optional<Bytes> read_frame(int timeout_ms = 30000);
    // True when the server ends the connection (EOF or reset) within `timeout_ms` and sends
    // nothing before that.
    bool closed_by_server(int timeout_ms);

  private:
    int fd_ = -1;
};

struct DhParams {
    Bytes p, g, gy; // as sent, leading zeros stripped from none
};

std::optional<DhParams> parse_dh_block(const Bytes& block);

struct TokenKeys {
    Bytes public_value; // m bytes, m = significant bytes of p
    std::uint8_t key[16];
    std::uint8_t iv[16];
};

std::optional<TokenKeys> agree(const DhParams& params);

// The 136-byte request: the token's fixed header fields, then identifier and code space-filled.
Bytes build_request(const std::string& identifier, const std::string& code);

std::optional<Bytes> aes_cbc(bool encrypt, const TokenKeys& keys, const Bytes& data);

struct Registration {
    DhParams params;
    Bytes request;
    Bytes reply; // decrypted
    std::string result() const;
    std::string description() const; // offset 94 to the end
};

// The whole exchange, as RegisterOTP runs it. Nothing if any step fails.
std::optional<Registration> register_token(int port, const std::string& identifier,
                                           const std::string& code,
                                           const std::string& address = "127.0.0.1",
                                           const std::string& source = "");

std::string hex_upper(const Bytes& bytes);

// The token's passcode: HMAC-SHA1 over the 4-byte big-endian counter, dynamic truncation,
// `digits` decimal digits.
std::string token_passcode(const Bytes& seed, std::uint32_t counter, int digits);

} // namespace otpd_test

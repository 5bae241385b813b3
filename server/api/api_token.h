// The bearer token of the HTTP API, read from an owner-only file. Only its SHA-256 is kept, and
// a presented token is compared by digest, so the comparison takes the same time whatever the
// length or the first differing byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace otpd {

class ApiToken {
  public:
    // The first line of `path`, which must be a regular file of ours that nobody else may read
    // or write (mode 0600 or stricter) holding a token of 16 to 1024 characters. Nothing after
    // saying why in `error`.
    static std::optional<ApiToken> load(const std::string& path, std::string& error);

    // `header` is the whole Authorization header value: "Bearer TOKEN", the scheme in any case.
    bool matches_header(std::string_view header) const;

  private:
    std::array<std::uint8_t, 32> digest_{};
};

} // namespace otpd

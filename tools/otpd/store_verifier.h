// The Verifier over the user database as `verify` reads it: the passcode of the current step or
// one either side, nothing remembered between calls.
#pragma once

#include "verifier.h"

#include <string>

namespace otpd {

class StoreVerifier : public Verifier {
  public:
    explicit StoreVerifier(std::string db_path, int window = 1)
        : db_path_(std::move(db_path)), window_(window) {}

    VerifyOutcome verify(const std::string& user, const std::string& passcode,
                         std::int64_t now) override;
    // Needs drift kept per user, which this store has not: answered as unsupported.
    ResyncOutcome resync(const std::string& user, const std::string& first,
                         const std::string& second, std::int64_t now) override;
    // Nothing locks here, so nothing to unlock: answered as unsupported.
    UnlockOutcome unlock(const std::string& user) override;

  private:
    std::string db_path_;
    int window_;
};

} // namespace otpd

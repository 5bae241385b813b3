/*
 * Checks a passcode by recomputing the expected ones from the user's stored seed and the given
 * time. Each verify call opens the store afresh and writes nothing back, so a passcode is accepted
 * again while its step stays in the window. Resync and unlock only report that they are
 * unsupported.
 */
#include "store_verifier.h"

#include "passcode.h"
#include "store_access.h"

#include <openssl/crypto.h>

namespace otpd {

const char* verify_reason_text(VerifyReason reason) {
    switch (reason) {
    case VerifyReason::ok:
        return "ok";
    case VerifyReason::wrong:
        return "wrong";
    case VerifyReason::replayed:
        return "replayed";
    case VerifyReason::locked:
        return "locked";
    case VerifyReason::unknown_user:
        return "unknown-user";
    }
    // Reached only by a value outside the enumerators above.
    return "wrong";
}

VerifyOutcome StoreVerifier::verify(const std::string& user, const std::string& passcode,
                                    std::int64_t now) {
    // A store that cannot be opened or read returns this untouched; answered becomes yes only once
    // the lookup has given a definite result.
    VerifyOutcome out;
    auto store = open_store(db_path_, false);
    if (!store) {
        return out;
    }
    UserRecord record;
    switch (store->find(user, record)) {
    case Lookup::failed:
        report_store_error(*store);
        return out;
    case Lookup::missing:
        out.answered = Answered::yes;
        out.reason = VerifyReason::unknown_user;
        return out;
    case Lookup::found:
        break;
    }
    out.answered = Answered::yes;
    // A user whose token has no seed yet has no passcodes either.
    if (!record.registered_at) {
        out.reason = VerifyReason::unknown_user;
        return out;
    }
    int digits = env_info_digits(record.env_info);
    std::int32_t counter = passcode_counter(now, env_info_step_seconds(record.env_info));
    // With window 1 and counter 100 this tries 99, 100 and 101; a match on 99 reports a drift of
    // -1. A window of 0 tries only the current step.
    for (int offset = -window_; offset <= window_; ++offset) {
        std::string expected =
            make_passcode(record.seed, static_cast<std::uint32_t>(counter + offset), digits);
        // The sizes must match first, because CRYPTO_memcmp reads passcode.size() bytes from both.
        // Its time does not depend on where the bytes differ.
        bool same = expected.size() == passcode.size() &&
                    CRYPTO_memcmp(expected.data(), passcode.data(), passcode.size()) == 0;
        OPENSSL_cleanse(expected.data(), expected.size());
        if (same) {
            out.accepted = true;
            out.reason = VerifyReason::ok;
            out.drift = offset;
            return out;
        }
    }
    out.reason = VerifyReason::wrong;
    return out;
}

ResyncOutcome StoreVerifier::resync(const std::string&, const std::string&, const std::string&,
                                    std::int64_t) {
    ResyncOutcome out;
    out.answered = Answered::unsupported;
    return out;
}

UnlockOutcome StoreVerifier::unlock(const std::string&) {
    UnlockOutcome out;
    out.answered = Answered::unsupported;
    return out;
}

} // namespace otpd

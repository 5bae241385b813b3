// The API's answers are written by hand for speed; nlohmann's dump of the same object is the
// reference their bytes must match, so a client parsing either sees the same thing.
#include "api/api_answers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdint>

namespace otpd {
namespace {

using nlohmann::json;

std::string dumped(const json& body) {
    return body.dump() + "\n";
}

// Drifts of both signs and of every width, up to the ends of int.
constexpr int kDrifts[] = {0, 1, -1, 9, -10, 12345, -99999, INT_MAX, INT_MIN};

TEST(ApiAnswers, VerifyAndResyncBodiesAreNlohmannsDump) {
    for (Outcome reason : kVerifyOutcomes) {
        for (int drift : kDrifts) {
            for (bool yes : {true, false}) {
                const std::string word(name_of(reason));
                SCOPED_TRACE(word + " drift " + std::to_string(drift) + (yes ? " yes" : " no"));
                EXPECT_EQ(verify_answer_body(yes, reason, drift),
                          dumped(json{{"accepted", yes}, {"reason", word}, {"drift", drift}}));
                EXPECT_EQ(resync_answer_body(yes, reason, drift),
                          dumped(json{{"resynced", yes}, {"reason", word}, {"drift", drift}}));
            }
        }
    }
}

// A locked user's answer says when the lock ends; every other answer keeps its three fields.
TEST(ApiAnswers, ALockedAnswerCarriesTheLocksEndInNlohmannsOrder) {
    for (std::int64_t until : {std::int64_t{1}, std::int64_t{1798812300}, INT64_MAX}) {
        SCOPED_TRACE(until);
        EXPECT_EQ(
            verify_answer_body(false, Outcome::locked, 0, until),
            dumped(json{
                {"accepted", false}, {"drift", 0}, {"lockedUntil", until}, {"reason", "locked"}}));
    }
    EXPECT_EQ(verify_answer_body(false, Outcome::wrong, 0, 0),
              dumped(json{{"accepted", false}, {"drift", 0}, {"reason", "wrong"}}));
}

TEST(ApiAnswers, UnlockBodiesAreNlohmannsDump) {
    EXPECT_EQ(unlock_answer_body(true), dumped(json{{"unlocked", true}}));
    EXPECT_EQ(unlock_answer_body(false),
              dumped(json{{"unlocked", false}, {"reason", "unknown-user"}}));
}

} // namespace
} // namespace otpd

// Two `kestro-otpd serve` processes with their HTTP APIs on one database, as an operator runs
// them for load or failover: the same passcode sent to both at the same moment is accepted by
// exactly one of them, every time.
#include "otpd_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <barrier>
#include <ctime>
#include <fstream>
#include <thread>

namespace otpd_test {
namespace {

using nlohmann::json;

// Written to the file both servers read and sent as the bearer token by both clients, so the two
// uses must match.
constexpr const char* kToken = "two-instances-token-0123456789abcdef";

using TwoInstancesTest = BackendTest;

TEST_P(TwoInstancesTest, TheSamePasscodeSentToBothIsAcceptedOnce) {
    std::string token_file = dir.file("api.token");
    std::ofstream(token_file) << kToken << "\n";
    chmod(token_file.c_str(), 0600);
    enroll("alice", "CODE123456");
    // A wide window and drift bound let each round take the next step, ahead of the clock.
    const std::vector<std::string> args = {"--group",     "modp512",  "--allow-weak-group",
                                           "--http-port", "0",        "--api-token-file",
                                           token_file,    "--window", "100",
                                           "--max-drift", "100"};
    auto first = serve(args);
    ServerProcess second(
        [&] {
            std::vector<std::string> a = {"--db", db};
            a.insert(a.end(), args.begin(), args.end());
            return a;
        }(),
        dir.file("second.log"));
    ASSERT_TRUE(first->started() && second.started()) << server_log();
    ASSERT_EQ(register_token(first->port(), "alice", "CODE123456")->result(), "PB0000");
    Bytes seed = read_user(db, "alice")->seed;

    httplib::Client a("127.0.0.1", first->http_port());
    httplib::Client b("127.0.0.1", second.http_port());
    const httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
    auto start = static_cast<std::uint32_t>((std::time(nullptr) - 946652400) / 30);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string body =
            json{{"user", "alice"}, {"passcode", token_passcode(seed, start + round, 6)}}.dump();
        json answers[2];
        std::barrier together(2);
        auto ask = [&](httplib::Client& client, json& out) {
            together.arrive_and_wait();
            auto res = client.Post("/v1/verify", auth, body, "application/json");
            out = res ? json::parse(res->body, nullptr, false) : json();
        };
        std::thread other([&] { ask(b, answers[1]); });
        ask(a, answers[0]);
        other.join();
        int accepted = 0;
        for (const auto& answer : answers) {
            ASSERT_TRUE(answer.is_object()) << answer.dump();
            if (answer["accepted"] == true) {
                ++accepted;
            } else {
                EXPECT_EQ(answer["reason"], "replayed") << answer.dump();
            }
        }
        EXPECT_EQ(accepted, 1) << answers[0].dump() << " " << answers[1].dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoInstancesTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

} // namespace
} // namespace otpd_test

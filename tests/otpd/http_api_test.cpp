// The HTTP API of `serve` from outside: tokens, every verify reason the verifier gives, bad
// bodies, /metrics moving with the requests; from C++ and with curl.
#include "otpd_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

namespace otpd_test {
namespace {

using nlohmann::json;

constexpr std::int64_t kEpoch = 946652400; // the token's passcode epoch
constexpr const char* kToken = "t0k3n-for-the-api-0123456789abcdef";

// The counter of the current 30-second step, away from a step's end so that the server sees
// the same step.
std::uint32_t settled_counter() {
    for (;;) {
        std::int64_t now = std::time(nullptr);
        // kEpoch is a multiple of 30, so now % 30 is also the second within the token's step.
        // Seconds 0 to 26 return at once, which leaves more than three seconds of the step; 27 to
        // 29 sleep until the next one. For now = kEpoch + 95 the remainder is 5 and the counter 95
        // / 30 = 3.
        if (now % 30 < 27) {
            return static_cast<std::uint32_t>((now - kEpoch) / 30);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

class HttpApiTest : public OtpdTest {
  protected:
    // Starting the server is left to each test, so that it can enroll more users or choose its own
    // rules first. Alice is enrolled here but not registered, which is why tests without
    // register_token expect not-registered for her.
    void SetUp() override {
        write_secret(token_file, std::string(kToken) + "\n");
        enroll("alice", "CODE123456");
    }

    // The strings in rules are passed on as extra server options. A server that did not start, or
    // reports no HTTP port, ends start() before a client is made.
    void start(const std::vector<std::string>& rules = {}) {
        server = serve_api(token_file, rules);
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->http_port(), 0) << server_log();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
        client->set_read_timeout(10, 0);
    }

    // Called without an argument it gives the right token; the tests of wrong tokens pass their
    // own.
    httplib::Headers auth(const std::string& token = kToken) const {
        return {{"Authorization", "Bearer " + token}};
    }

    // Status and parsed body of a POST with the right token.
    std::pair<int, json> post(const std::string& path, const std::string& body) {
        // No answer at all gives status -1, which no expected status equals. A body that is not
        // JSON becomes a discarded value instead of an exception, so the test fails at its own
        // check with the case's trace.
        auto res = client->Post(path.c_str(), auth(), body, "application/json");
        if (!res) {
            return {-1, json()};
        }
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    // "name{labels}" -> value, from /metrics.
    std::map<std::string, double> metrics() {
        std::map<std::string, double> out;
        auto res = client->Get("/metrics", auth());
        if (!res || res->status != 200) {
            return out;
        }
        std::istringstream lines(res->body);
        std::string line;
        while (std::getline(lines, line)) {
            // Blank lines and the # lines of help and type text carry no sample.
            if (line.empty() || line[0] == '#') {
                continue;
            }
            // The split is at the last space, so a space inside a label value would stay in the
            // key. The line kestro_otpd_lockouts_total 1 becomes that name with the value 1.0.
            auto space = line.rfind(' ');
            out[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
        return out;
    }

    std::string token_file = dir.file("api.token");
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpApiTest, OnlyTheRightTokenGetsInAndWrongOnesAreRateLimitedButNeverIt) {
    start();
    auto health = client->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Each entry fails in a different way: nothing sent, another token, the right one lengthened
    // or shortened, the wrong scheme, and the right token with no scheme. The first three are also
    // used for the GET below, so their order decides which ones count twice.
    const std::vector<std::pair<const char*, httplib::Headers>> wrong = {
        {"no header", {}},
        {"other token", auth("another-token-of-good-length")},
        {"token with a byte more", auth(std::string(kToken) + "x")},
        {"token cut short", auth(std::string(kToken).substr(0, 20))},
        {"basic scheme", {{"Authorization", std::string("Basic ") + kToken}}},
        {"bare token", {{"Authorization", kToken}}},
    };
    // Nine wrong tries: one under the address's limit of ten.
    int tries = 0;
    int cases = 0;
    for (const auto& [what, headers] : wrong) {
        SCOPED_TRACE(what);
        auto res = client->Post("/v1/verify", headers, R"({"user":"alice","passcode":"1"})",
                                "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_TRUE(json::parse(res->body, nullptr, false).contains("error")) << res->body;
        ++tries;
        // Six POSTs and three GETs make the nine tries, which shows that both methods and both
        // paths feed one count for the address. Adding an entry to wrong changes this sum and
        // would pass the limit too early.
        if (++cases <= 3) {
            auto get = client->Get("/metrics", headers);
            ASSERT_TRUE(get);
            EXPECT_EQ(get->status, 401);
            ++tries;
        }
    }
    ASSERT_EQ(tries, 9);
    auto counted = metrics();
    EXPECT_EQ(counted["kestro_otpd_api_unauthorized_total"], 9);
    EXPECT_EQ(counted["kestro_otpd_verifies_total{outcome=\"unknown-user\"}"], 0)
        << "a refused request reached the verifier";

    // The tenth reaches the limit: from then on the address's wrong tokens are refused outright,
    // while the right one is still served from it, its scheme in any case.
    EXPECT_EQ(client->Get("/metrics", auth("wrong-token-number-ten"))->status, 401);
    for (const auto& [what, headers] : wrong) {
        SCOPED_TRACE(std::string("over the limit: ") + what);
        auto limited = client->Post("/v1/verify", headers, R"({"user":"alice","passcode":"1"})",
                                    "application/json");
        ASSERT_TRUE(limited);
        // The same six headers that gave 401 before now give 429, the request without a header
        // included.
        EXPECT_EQ(limited->status, 429);
        EXPECT_EQ(limited->get_header_value("Retry-After"), "60");
    }
    const std::vector<std::pair<const char*, httplib::Headers>> right = {
        {"Bearer", auth()},
        {"bearer", {{"Authorization", std::string("bearer ") + kToken}}},
        {"BEARER", {{"Authorization", std::string("BEARER ") + kToken}}},
    };
    for (const auto& [what, headers] : right) {
        SCOPED_TRACE(std::string("the right token, scheme ") + what);
        auto served = client->Post("/v1/verify", headers, R"({"user":"alice","passcode":"1"})",
                                   "application/json");
        ASSERT_TRUE(served);
        // Alice has no token yet, so the verifier refuses her, but a decision made is a 200 with
        // the reason in the body. That is why three not-registered outcomes are counted below.
        EXPECT_EQ(served->status, 200) << served->body;
    }
    EXPECT_EQ(client->Get("/healthz")->status, 200);
    counted = metrics();
    // The two counters do not overlap: ten tries were answered with 401, and the six refused over
    // the limit show only in the rate-limited one.
    EXPECT_EQ(counted["kestro_otpd_api_unauthorized_total"], 10);
    EXPECT_EQ(counted["kestro_otpd_api_rate_limited_total"], wrong.size());
    EXPECT_EQ(counted["kestro_otpd_verifies_total{outcome=\"not-registered\"}"], right.size());
}

// One user's passcodes in order, as a web application would send them: the window follows the
// drift, a passcode is accepted once, three wrong ones lock, unlock and resync work over the API,
// and /metrics counts each outcome and the lock.
TEST_F(HttpApiTest, VerifyAnswersEachReasonAndMetricsFollow) {
    enroll("bob", "CODE654321"); // enrolled, never registered: no passcodes yet
    start({"--max-failures", "3", "--lock-seconds", "600"});
    auto reg = register_token(server->port(), "alice", "CODE123456");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->result(), "PB0000");
    // The seed is read from the server's own database after registration, so the test can compute
    // the passcodes the token would show.
    Bytes seed = read_user(db, "alice")->seed;

    // Taken once, so that all offsets in the table refer to the same step. The expected drifts
    // hold only while the server is still in that step, hence the wait for a settled counter.
    std::uint32_t counter = settled_counter();
    // A negative offset is converted to unsigned and wraps, so counter + (-1) is still the step
    // before.
    auto code = [&](int offset) { return token_passcode(seed, counter + offset, 6); };
    std::string wrong_code = code(0);
    // Only the last digit changes, so the result keeps six digits and is refused for its value,
    // not its form: 123456 becomes 123457, and 123459 becomes 123450.
    wrong_code.back() = wrong_code.back() == '9' ? '0' : static_cast<char>(wrong_code.back() + 1);
    struct Case {
        const char* what;
        const char* path;
        json body;
        // The expected value of accepted, resynced or unlocked, depending on the path.
        bool accepted;
        // Null means that the reason is not checked, as for the successful unlock.
        const char* reason;
        // Steps between the token and the server, negative when the token is behind. It is
        // compared only for accepted verifies and resyncs, so the 0 in refused rows is a filler.
        int drift;
    } cases[] = {
        {"the token one step behind",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(-1)}},
         true,
         "ok",
         -1},
        {"the same passcode again",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(-1)}},
         false,
         "replayed",
         0},
        {"this step, inside the window",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(0)}},
         true,
         "ok",
         0},
        {"an earlier valid step",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(-1)}},
         false,
         "replayed",
         0},
        {"the token one step ahead",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(1)}},
         true,
         "ok",
         1},
        {"wrong passcode",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", wrong_code}},
         false,
         "wrong",
         0},
        {"far outside the window",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(6)}},
         false,
         "wrong",
         0},
        {"not registered",
         "/v1/verify",
         {{"user", "bob"}, {"passcode", code(0)}},
         false,
         "not-registered",
         0},
        {"no such user",
         "/v1/verify",
         {{"user", "carol"}, {"passcode", code(0)}},
         false,
         "unknown-user",
         0},
        {"the third failure locks",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", wrong_code}},
         false,
         "wrong",
         0},
        {"the right passcode while locked",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(2)}},
         false,
         "locked",
         0},
        {"unlock", "/v1/unlock", {{"user", "alice"}}, true, nullptr, 0},
        {"unlock no such user", "/v1/unlock", {{"user", "carol"}}, false, "unknown-user", 0},
        {"unlocked: the passcode is checked again",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(2)}},
         true,
         "ok",
         2},
        {"resync with two wrong passcodes",
         "/v1/resync",
         {{"user", "alice"}, {"passcode1", wrong_code}, {"passcode2", wrong_code}},
         false,
         "wrong",
         0},
        {"resync far ahead",
         "/v1/resync",
         {{"user", "alice"}, {"passcode1", code(40)}, {"passcode2", code(41)}},
         true,
         "ok",
         41},
        // The window follows the resync; a step past it is taken, but the drift stays the
        // resync's, so that verifies cannot carry it further.
        {"the window follows the resync",
         "/v1/verify",
         {{"user", "alice"}, {"passcode", code(42)}},
         true,
         "ok",
         41},
        {"resync no such user",
         "/v1/resync",
         {{"user", "carol"}, {"passcode1", code(0)}, {"passcode2", code(1)}},
         false,
         "unknown-user",
         0},
    };
    // The rows run against one server and build on each other, so they cannot be reordered.
    // Accepting step 0 is what makes step -1 a replay, and alice's third wrong answer locks her
    // although refusals for bob and carol lie in between. That third try still says wrong; the
    // next, with a right passcode, says locked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [status, body] = post(c.path, c.body.dump());
        // A refusal, a locked user and an unknown one are all answers of the verifier and come
        // with 200; the verdict is in the body.
        ASSERT_EQ(status, 200);
        const char* verdict = std::string(c.path) == "/v1/verify"   ? "accepted"
                              : std::string(c.path) == "/v1/resync" ? "resynced"
                                                                    : "unlocked";
        EXPECT_EQ(body[verdict], c.accepted) << body.dump();
        if (c.reason != nullptr) {
            EXPECT_EQ(body["reason"], c.reason) << body.dump();
        }
        if (c.accepted && std::string(c.path) != "/v1/unlock") {
            EXPECT_EQ(body["drift"], c.drift);
        }
    }
    auto m = metrics();
    // Only calls to /v1/verify are counted. The five are steps -1, 0, 1, 2 and 42; the successful
    // resync adds nothing, nor do the unlock and resync for carol add to unknown-user.
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"ok\"}"], 5);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"wrong\"}"], 3);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"replayed\"}"], 2);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"locked\"}"], 1);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"unknown-user\"}"], 1);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"not-registered\"}"], 1);
    EXPECT_EQ(m["kestro_otpd_lockouts_total"], 1);
    EXPECT_EQ(m["kestro_otpd_registrations_total{result=\"PB0000\"}"], 1);
    EXPECT_EQ(m["kestro_otpd_registration_retries_total"], 0);
    // The registration made at the start of the test has ended, so its connection no longer
    // counts.
    EXPECT_EQ(m["kestro_otpd_open_connections"], 0);

    // The API's decisions are the verifier's own, in the same database: `verify` sees the
    // accepted step as replayed.
    CommandResult replay = run_otpd({"verify", "--db", db, "alice", code(42)});
    EXPECT_EQ(replay.exit_code, 3) << replay.err;

    // A registration connection shows while it is open.
    TokenConnection idle(server->port());
    // Having read a frame from the server proves that it has taken the connection up, so the
    // scrape that follows cannot come too early.
    ASSERT_TRUE(idle.read_frame());
    EXPECT_EQ(metrics()["kestro_otpd_open_connections"], 1);
}

// One word for each outcome of a verify, wherever it is told: the audit line, `verify --json`,
// the API's reason and its /metrics label. The command decides for carol and the API for alice,
// the same steps on states of their own; the unknown and the unregistered user are shared.
// The token's own passcodes of steps past --max-drift, inside a window wide enough to see them:
// refused as out-of-range, counted apart, and nothing changes, so the token's passcode of our
// step is accepted right after.
TEST_F(HttpApiTest, PasscodesBeyondTheDriftBoundAreOutOfRange) {
    // The two limits differ on purpose: offsets 3, 2 and -2 lie within the window of 3 but beyond
    // the drift of 1. With a window of 1 they would not be found and the reason could not be
    // out-of-range.
    start({"--window", "3", "--max-drift", "1"});
    ASSERT_EQ(register_token(server->port(), "alice", "CODE123456")->result(), "PB0000");
    Bytes seed = read_user(db, "alice")->seed;
    std::uint32_t counter = settled_counter();
    struct Case {
        int offset;
        bool accepted;
        const char* reason;
    } cases[] = {
        {3, false, "out-of-range"},
        {2, false, "out-of-range"},
        {-2, false, "out-of-range"},
        {0, true, "ok"},
        {1, true, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto [status, body] =
            post("/v1/verify",
                 json{{"user", "alice"}, {"passcode", token_passcode(seed, counter + c.offset, 6)}}
                     .dump());
        ASSERT_EQ(status, 200);
        EXPECT_EQ(body["accepted"], c.accepted) << body.dump();
        EXPECT_EQ(body["reason"], c.reason) << body.dump();
    }
    auto m = metrics();
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"out-of-range\"}"], 3);
    EXPECT_EQ(m["kestro_otpd_verifies_total{outcome=\"wrong\"}"], 0);
    EXPECT_EQ(m["kestro_otpd_lockouts_total"], 0);
}

TEST_F(HttpApiTest, EachVerifyOutcomeHasOneWordEverywhere) {
    const std::string audit = dir.file("audit.log");
    // One failure locks, so that the wrong passcode is followed by a locked user.
    const std::vector<std::string> rules = {"--max-failures", "1",  "--lock-seconds", "600",
                                            "--audit-log",    audit};
    // Carol is the command's user and alice the API's. With a single user the second of the two
    // would meet a replay or a lock left by the first.
    enroll("carol", "CODE777777");
    enroll("bob", "CODE654321"); // enrolled, never registered
    start(rules);
    ASSERT_EQ(register_token(server->port(), "alice", "CODE123456")->result(), "PB0000");
    ASSERT_EQ(register_token(server->port(), "carol", "CODE777777")->result(), "PB0000");
    const Bytes api_seed = read_user(db, "alice")->seed;
    const Bytes cli_seed = read_user(db, "carol")->seed;
    // One counter serves both users, so the same offset means the same step for each, while the
    // two seeds give them their own passcodes.
    const std::uint32_t counter = settled_counter();
    auto code = [&](const Bytes& seed, int offset) {
        return token_passcode(seed, counter + offset, 6);
    };
    auto wrong = [&](const Bytes& seed) {
        std::string c = code(seed, 0);
        c.back() = c.back() == '9' ? '0' : static_cast<char>(c.back() + 1);
        return c;
    };
    // Trailing newlines are skipped before the last line is cut out. For the text a, newline, b,
    // newline, end is 2, the newline before it is at 1, start becomes 2 and one character, b, is
    // left. With a single line there is no earlier newline and start is 0.
    auto last_audit_line = [&] {
        std::string log = read_file(audit);
        auto end = log.find_last_not_of('\n');
        auto start = log.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        return json::parse(log.substr(start, end + 1 - start), nullptr, false);
    };
    // The rows depend on their order: the first uses up step 0, the second repeats it, the third
    // locks the user, and the fourth offers the right passcode of the next step to show that the
    // lock decides.
    const struct Case {
        const char* what;
        const char* word;
        std::string api_user, api_passcode;
        std::string cli_user, cli_passcode;
    } cases[] = {
        {"accepted", "ok", "alice", code(api_seed, 0), "carol", code(cli_seed, 0)},
        {"replayed", "replayed", "alice", code(api_seed, 0), "carol", code(cli_seed, 0)},
        {"wrong", "wrong", "alice", wrong(api_seed), "carol", wrong(cli_seed)},
        {"locked", "locked", "alice", code(api_seed, 1), "carol", code(cli_seed, 1)},
        {"unknown user", "unknown-user", "nobody", "123456", "nobody", "123456"},
        {"not registered", "not-registered", "bob", "123456", "bob", "123456"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--json", "verify",   "--db",
                                         db,       c.cli_user, c.cli_passcode};
        // The command gets the same rules as the server, so that one failure locks carol too and
        // its line goes to the same audit log.
        args.insert(args.end(), rules.begin(), rules.end());
        CommandResult cli = run_otpd(args);
        EXPECT_EQ(json::parse(cli.out, nullptr, false)["outcome"], c.word) << cli.out;
        // Read before the API call, which appends a line of its own; after that the last line
        // would be alice's.
        json line = last_audit_line();
        EXPECT_EQ(line["user"], c.cli_user) << line.dump();
        EXPECT_EQ(line["outcome"], c.word) << line.dump();

        auto [status, answer] =
            post("/v1/verify", json{{"user", c.api_user}, {"passcode", c.api_passcode}}.dump());
        ASSERT_EQ(status, 200);
        EXPECT_EQ(answer["reason"], c.word) << answer.dump();
        // Written before the answer went out.
        line = last_audit_line();
        EXPECT_EQ(line["user"], c.api_user) << line.dump();
        EXPECT_EQ(line["outcome"], c.word) << line.dump();
        // Only the locked answer says when the lock ends: the end the wrong passcode set.
        if (std::string(c.word) == "locked") {
            EXPECT_EQ(answer["lockedUntil"], line["lockedUntil"]) << answer.dump();
            // The lock lasts 600 seconds, so 500 leaves 100 seconds for a slow run. A missing
            // field counts as 0 and fails the comparison.
            EXPECT_GT(answer.value("lockedUntil", std::int64_t{0}), std::time(nullptr) + 500)
                << answer.dump();
        } else {
            EXPECT_FALSE(answer.contains("lockedUntil")) << answer.dump();
        }
    }
    auto m = metrics();
    for (const Case& c : cases) {
        // Each outcome happened twice, once by command and once by API, but the server's metrics
        // count only what the server itself decided.
        EXPECT_EQ(m[std::string("kestro_otpd_verifies_total{outcome=\"") + c.word + "\"}"], 1)
            << c.word;
    }
}

// A repeated registration and a lock by wrong authorization codes show in /metrics too.
TEST_F(HttpApiTest, RegistrationRetriesAndLocksAreCounted) {
    start({"--max-failures", "2"});
    ASSERT_EQ(register_token(server->port(), "alice", "CODE123456")->result(), "PB0000");
    // The same user registers again with the same code and succeeds. It counts as a second PB0000
    // and also as one retry, which is why the totals below are 2 and 1.
    ASSERT_EQ(register_token(server->port(), "alice", "CODE123456")->result(), "PB0000");
    // Bob is enrolled while the server is running, so the server has to find users that were added
    // after its start.
    enroll("bob", "CODE654321");
    // The limit is two failures, so the second wrong code sets the lock. Both attempts still get
    // PB0101, and one lockout is counted.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(register_token(server->port(), "bob", "WRONG12345")->result(), "PB0101");
    }
    auto m = metrics();
    EXPECT_EQ(m["kestro_otpd_registrations_total{result=\"PB0000\"}"], 2);
    EXPECT_EQ(m["kestro_otpd_registration_retries_total"], 1);
    EXPECT_EQ(m["kestro_otpd_registrations_total{result=\"PB0101\"}"], 2);
    EXPECT_EQ(m["kestro_otpd_lockouts_total"], 1);
}

TEST_F(HttpApiTest, BadBodiesAreRefusedWith400AndChangeNothing) {
    start();
    const std::string long_user(33, 'u');
    const struct Case {
        const char* path;
        std::string body;
        // Rows that leave this out expect 400; only the oversized bodies name 413.
        int status = 400;
    } cases[] = {
        {"/v1/verify", "not json"},
        {"/v1/verify", "{\"user\":\"alice\""},
        {"/v1/verify", "[\"alice\",\"123456\"]"},
        {"/v1/verify", R"({"user":"alice"})"},
        {"/v1/verify", R"({"passcode":"123456"})"},
        {"/v1/verify", R"({"user":"alice","passcode":123456})"},
        {"/v1/verify", R"({"user":"alice","passcode":"12a456"})"},
        {"/v1/verify", R"({"user":"alice","passcode":""})"},
        {"/v1/verify", R"({"user":"alice","passcode":"12345678901"})"},
        {"/v1/verify", R"({"user":"","passcode":"123456"})"},
        {"/v1/verify", "{\"user\":\"" + long_user + "\",\"passcode\":\"123456\"}"},
        {"/v1/verify", R"({"user":"al\u0001ice","passcode":"123456"})"},
        // The service and remote host a PAM module may add: strings, when they are there.
        {"/v1/verify", R"({"user":"alice","passcode":"123456","service":22})"},
        {"/v1/verify", R"({"user":"alice","passcode":"123456","rhost":null})"},
        {"/v1/verify", R"({"user":"alice","passcode":"123456","rhost":""})"},
        {"/v1/verify", R"({"user":"alice","passcode":"123456","service":"ss\nhd"})"},
        {"/v1/verify",
         R"({"user":"alice","passcode":"123456","rhost":")" + std::string(256, 'h') + "\"}"},
        {"/v1/verify",
         R"({"user":"alice","passcode":"123456","pad":")" + std::string(1100, 'x') + "\"}", 413},
        {"/v1/verify", std::string(100000, '{'), 413},
        // A field given twice is its last value; only top-level fields count.
        {"/v1/verify", R"({"user":"alice","passcode":"123456","passcode":123456})"},
        {"/v1/verify", R"({"user":"alice","passcode":"123456","user":{"user":"alice"}})"},
        {"/v1/verify", R"({"pad":{"user":"alice"},"passcode":"123456"})"},
        {"/v1/verify", R"([{"user":"alice","passcode":"123456"}])"},
        {"/v1/verify", R"({"user":"alice","passcode":"123456"} {})"},
        {"/v1/resync", R"({"user":"alice","passcode1":"123456"})"},
        {"/v1/unlock", R"({"name":"alice"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 60));
        auto [status, body] = post(c.path, c.body);
        // The 100000 opening braces are not valid JSON either, yet 413 is expected and not 400:
        // the size is judged before the content.
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << body.dump();
    }
    auto m = metrics();
    // None of the refused bodies may show up as a decision, not even those that name alice and
    // hold one valid passcode field.
    for (const char* reason :
         {"ok", "wrong", "replayed", "locked", "unknown-user", "not-registered"}) {
        EXPECT_EQ(m[std::string("kestro_otpd_verifies_total{outcome=\"") + reason + "\"}"], 0);
    }
    // Read from the database itself, to show that the refused requests left alice's record
    // unregistered.
    EXPECT_FALSE(read_user(db, "alice")->registered);

    // Sent with the right token, so that the answer is about the unknown path and not a 401.
    auto unknown = client->Get("/v2/anything", auth());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Well-formed, they answer: alice has no token yet, so there is nothing to resync.
    auto [unlock_status, unlocked] = post("/v1/unlock", R"({"user":"alice"})");
    EXPECT_EQ(unlock_status, 200);
    // Alice was not locked; unlocking her is a success all the same.
    EXPECT_EQ(unlocked["unlocked"], true);
    auto [resync_status, resynced] =
        post("/v1/resync", R"({"user":"alice","passcode1":"123456","passcode2":"654321"})");
    EXPECT_EQ(resync_status, 200);
    EXPECT_EQ(resynced["resynced"], false);
    EXPECT_EQ(resynced["reason"], "not-registered");
}

TEST_F(HttpApiTest, CurlSeesTheSameApi) {
    start();
    // The token goes to curl in a header file, never on its command line.
    std::string headers = dir.file("curl.headers");
    write_secret(headers, std::string("Authorization: Bearer ") + kToken + "\n");
    std::string base = "http://127.0.0.1:" + std::to_string(server->http_port());
    // curl writes the body to one file and, through -w, the status code to its standard output,
    // which goes to another. The pair holds both, with -1 as the status when curl itself fails.
    // The command passes through a shell, so the arguments need their single quotes.
    auto curl = [&](const std::string& args) {
        std::string out = dir.file("curl.out");
        std::string command = "curl -s -o '" + out + "' -w '%{http_code}' " + args + " >'" +
                              dir.file("curl.code") + "'";
        int rc = std::system(command.c_str());
        return std::make_pair(rc == 0 ? std::stoi(read_file(dir.file("curl.code"))) : -1,
                              read_file(out));
    };
    auto [health, health_body] = curl(base + "/healthz");
    EXPECT_EQ(health, 200);
    EXPECT_EQ(json::parse(health_body)["status"], "ok");

    // The body lacks both fields and would be a 400, but without a token the answer is 401: the
    // token is checked before the body.
    auto [refused, refused_body] = curl("-X POST -d '{}' " + base + "/v1/verify");
    EXPECT_EQ(refused, 401);

    auto [verified, verified_body] =
        curl("-H @'" + headers + "' -H 'Content-Type: application/json' -d " +
             "'{\"user\":\"alice\",\"passcode\":\"123456\"}' " + base + "/v1/verify");
    EXPECT_EQ(verified, 200);
    auto answer = json::parse(verified_body, nullptr, false);
    EXPECT_EQ(answer["accepted"], false);
    EXPECT_EQ(answer["reason"], "not-registered"); // enrolled, no token yet
    // The drift is present as an integer in a refusal too, so a client can read it without first
    // looking at the verdict.
    EXPECT_TRUE(answer["drift"].is_number_integer());

    // Without a Content-Type header of its own, curl -d labels the body as form data. The request
    // is still judged by its content and answered with 400.
    auto [bad, bad_body] = curl("-H @'" + headers + "' -d 'nonsense' " + base + "/v1/verify");
    EXPECT_EQ(bad, 400);
    EXPECT_TRUE(json::parse(bad_body, nullptr, false).contains("error"));

    auto [scraped, metrics_text] = curl("-H @'" + headers + "' " + base + "/metrics");
    EXPECT_EQ(scraped, 200);
    // Of the three verify requests in this test only the well-formed one is counted; the 401 and
    // the 400 leave the metric at 1.
    EXPECT_NE(metrics_text.find("kestro_otpd_verifies_total{outcome=\"not-registered\"} 1"),
              std::string::npos)
        << metrics_text;
}

TEST_F(HttpApiTest, TheTokenFileMustBeOwnerOnlyAndSound) {
    // Each row breaks one rule only: the first two hold a good token with too wide a mode, the
    // last two have mode 0600 with bad content.
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"readable by others", std::string(kToken) + "\n", 0644},
        {"writable by the group", std::string(kToken) + "\n", 0620},
        {"too short", "short\n", 0600},
        {"empty", "", 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("bad.token");
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the mode is set and the server reads it. The same path is reused, which works
        // because every mode here lets the owner write.
        std::ofstream(path, std::ios::trunc) << c.content;
        // An explicit chmod sets the exact mode, whatever the umask left at creation.
        chmod(path.c_str(), c.mode);
        CommandResult r = run_otpd(
            {"serve", "--db", db, "--port", "0", "--http-port", "0", "--api-token-file", path});
        // A token file that is refused ends serve with exit code 1. Leaving the option out, as
        // below, is a usage error with exit code 2.
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("API token"), std::string::npos) << r.err;
        // Two of the rows hold the real token, so this proves that the error message does not
        // repeat the file's content.
        EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token was shown";
    }
    CommandResult missing = run_otpd({"serve", "--db", db, "--http-port", "0"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("--api-token-file"), std::string::npos) << missing.err;
}

} // namespace
} // namespace otpd_test

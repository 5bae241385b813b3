// The operator's routes and commands on users: the list over many users in pages and by filter,
// disabling (refused at the API and at the registration port), enabling and deleting, each
// change audited with the operator's address; the refusals (401, 400, 404); and a database of
// the version before users could be disabled, opened by this one.
#include "otpd_fixture.h"

#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

namespace otpd_test {
namespace {

using nlohmann::json;

constexpr const char* kToken = "t0k3n-for-the-operator-0123456789ab";
const std::string kCode = "A1b2C3d4E5";
constexpr int kManyUsers = 10000;

// Plain SQL on the test's own connection to either store; false (and a failure) when it fails.
bool run_sql(const std::string& db, const std::string& sql) {
    if (db.rfind("postgresql://", 0) == 0) {
        PGconn* conn = PQconnectdb(db.c_str());
        PGresult* r = PQexec(conn, sql.c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(conn);
        PQclear(r);
        PQfinish(conn);
        return ok;
    }
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    bool ok = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    EXPECT_TRUE(ok) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(conn);
    return ok;
}

bool postgres(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0;
}

std::string many_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05d", i);
    return name;
}

// The counter of the current 30-second step, away from a step's end.
std::uint32_t settled_counter() {
    for (;;) {
        std::int64_t now = std::time(nullptr);
        if (now % 30 < 27) {
            return static_cast<std::uint32_t>((now - 946652400) / 30);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

class UserAdminTest : public BackendTest {
  public:
    void start() {
        write_secret(token_file, std::string(kToken) + "\n");
        server = serve_api(token_file);
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->http_port(), 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
        client->set_read_timeout(30, 0);
    }

    httplib::Headers auth() const { return {{"Authorization", std::string("Bearer ") + kToken}}; }

    std::pair<int, json> get(const std::string& path) {
        auto res = client->Get(path.c_str(), auth());
        return res ? std::pair{res->status, json::parse(res->body, nullptr, false)}
                   : std::pair{-1, json()};
    }
    std::pair<int, json> post(const std::string& path, const std::string& body = "") {
        auto res = client->Post(path.c_str(), auth(), body, "application/json");
        return res ? std::pair{res->status, json::parse(res->body, nullptr, false)}
                   : std::pair{-1, json()};
    }
    std::pair<int, json> remove(const std::string& path) {
        auto res = client->Delete(path.c_str(), auth());
        return res ? std::pair{res->status, json::parse(res->body, nullptr, false)}
                   : std::pair{-1, json()};
    }

    // Every name the list gives for `filter`, a page of `limit` at a time.
    std::vector<std::string> list_all(const std::string& filter, int limit, int& pages) {
        std::vector<std::string> names;
        std::string after;
        pages = 0;
        for (;;) {
            auto [status, page] = get("/v1/users?limit=" + std::to_string(limit) + filter +
                                      (after.empty() ? "" : "&after=" + after));
            EXPECT_EQ(status, 200) << page.dump();
            if (status != 200) {
                return names;
            }
            ++pages;
            for (const auto& user : page["users"]) {
                names.push_back(user["user"]);
            }
            if (page["next"].is_null()) {
                return names;
            }
            after = page["next"];
        }
    }

    // `count` copies of alice's row named u00000...: enough users to page through, made in one
    // statement (their seeds, sealed for alice, open for no one, which a list never tries).
    void add_many(int count) {
        const std::string columns = "code_salt, code_hash, code_iterations, sealed_seed, env_info, "
                                    "enrolled_at";
        const std::string last = std::to_string(count - 1);
        ASSERT_TRUE(run_sql(
            db, postgres(db)
                    ? "INSERT INTO users (\"user\", " + columns +
                          ") SELECT 'u' || lpad(i::text, 5, '0'), " + columns +
                          " FROM generate_series(0, " + last +
                          ") AS i, users WHERE \"user\" = 'alice'"
                    : "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          last + ") INSERT INTO users (user, " + columns +
                          ") SELECT printf('u%05d', i), " + columns +
                          " FROM n, users WHERE user = 'alice'"));
    }

    // Where the audit records are: PostgreSQL's table, or SQLite's file beside the users'.
    std::string audit_db() const { return postgres(db) ? db : db + ".audit"; }
    // As a database of the version before them has none.
    void drop_audit_records() {
        if (postgres(db)) {
            ASSERT_TRUE(run_sql(db, "DROP TABLE audit"));
            return;
        }
        for (const char* end : {"", "-wal", "-shm"}) {
            std::remove((audit_db() + end).c_str());
        }
    }

    std::string token_file = dir.file("api.token");
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_P(UserAdminTest, TheListPagesThroughManyUsersInNameOrderAndFilters) {
    enroll("alice", kCode);
    add_many(kManyUsers);
    // One of each state among them; the name decides which, so the expected lists follow.
    const std::string user = postgres(db) ? "\"user\"" : "user";
    ASSERT_TRUE(run_sql(db, "UPDATE users SET disabled = 1 WHERE " + user + " = 'u00007'"));
    ASSERT_TRUE(
        run_sql(db, "UPDATE users SET locked_until = 4102444800 WHERE " + user + " = 'u00008'"));
    ASSERT_TRUE(run_sql(db, "UPDATE users SET registered_at = 1, last_counter = 2 WHERE " + user +
                                " IN ('u00009', 'u00007')"));
    start();

    std::vector<std::string> expected = {"alice"};
    for (int i = 0; i < kManyUsers; ++i) {
        expected.push_back(many_name(i));
    }
    int pages = 0;
    EXPECT_EQ(list_all("", 1000, pages), expected);
    EXPECT_EQ(pages, 11);
    // A page boundary that falls on the last user still ends with no next page.
    EXPECT_EQ(list_all("&query=u0999", 5, pages).size(), 10u);
    EXPECT_EQ(pages, 2);

    const struct Case {
        std::string filter;
        std::vector<std::string> names;
    } cases[] = {
        {"&state=disabled", {"u00007"}},
        {"&state=locked", {"u00008"}},
        {"&state=registered", {"u00009"}},
        {"&state=enrolled&query=u0000",
         {"u00000", "u00001", "u00002", "u00003", "u00004", "u00005", "u00006"}},
        {"&query=09998", {"u09998"}},
        {"&query=lic", {"alice"}},
        {"&query=nobody", {}},
        {"&state=disabled&query=u00008", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(list_all(c.filter, 3, pages), c.names);
    }

    // What a row tells: the state word, the lock's end, the step of the last passcode.
    auto [status, page] = get("/v1/users?after=u00006&limit=3");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(page["users"].size(), 3u);
    EXPECT_EQ(page["users"][0]["state"], "disabled");
    EXPECT_EQ(page["users"][0]["disabled"], true);
    // Step 2 of 30 seconds after the token's epoch, midnight of 1 January 2000 at UTC+9.
    EXPECT_EQ(page["users"][0]["lastVerifiedAt"], 946652400 + 60);
    EXPECT_EQ(page["users"][1]["state"], "locked");
    EXPECT_EQ(page["users"][1]["lockedUntil"], 4102444800);
    EXPECT_EQ(page["users"][2]["state"], "registered");
    EXPECT_EQ(page["users"][2]["registeredAt"], 1);
    EXPECT_EQ(page["next"], "u00009");
}

// The label as `show` reads it from the token information: in UTF-8 from code page 949, null
// when the record has none; the same in the API's list and the command's.
TEST_P(UserAdminTest, EachListedUserCarriesTheTokenLabel) {
    enroll("alice", kCode);
    enroll("bob", kCode, {"--label", "\xED\x95\x9C\xEA\xB8\x80 Bank"});
    enroll("carol", kCode, {"--label", ""});
    start();
    auto [status, page] = get("/v1/users");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(page["users"].size(), 3u);
    EXPECT_EQ(page["users"][0]["label"], "Kestro");
    EXPECT_EQ(page["users"][1]["label"], "\xED\x95\x9C\xEA\xB8\x80 Bank");
    EXPECT_TRUE(page["users"][2]["label"].is_null()) << page.dump();

    CommandResult listed = run_otpd({"list", "--db", db, "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out)["users"], page["users"]);
    listed = run_otpd({"list", "--db", db, "--query", "o"});
    EXPECT_NE(listed.out.find("bob  enrolled  label \"\xED\x95\x9C\xEA\xB8\x80 Bank\""),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("carol  enrolled  label"), std::string::npos) << listed.out;
}

TEST_P(UserAdminTest, DisabledUsersAreRefusedAtEveryDoorUntilEnabledAndDeletedOnesAreGone) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    start();
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->result(), "PB0000");
    auto seed = read_user(db, "alice")->seed;

    auto [disabled_status, disabled] = post("/v1/users/alice/disable");
    EXPECT_EQ(disabled_status, 200) << disabled.dump();
    EXPECT_EQ(disabled["disabled"], true);
    std::uint32_t counter = settled_counter();
    auto [verify_status, refused] =
        post("/v1/verify",
             json{{"user", "alice"}, {"passcode", token_passcode(seed, counter, 6)}}.dump());
    EXPECT_EQ(verify_status, 200);
    EXPECT_EQ(refused["accepted"], false);
    EXPECT_EQ(refused["reason"], "disabled");
    auto [resync_status, not_resynced] =
        post("/v1/resync", json{{"user", "alice"},
                                {"passcode1", token_passcode(seed, counter, 6)},
                                {"passcode2", token_passcode(seed, counter + 1, 6)}}
                               .dump());
    EXPECT_EQ(resync_status, 200);
    EXPECT_EQ(not_resynced["reason"], "disabled");
    // The registration port answers a disabled user as it does a wrong code, and keeps the seed.
    ASSERT_TRUE(post("/v1/users/bob/disable").first == 200);
    auto bob = register_token(server->port(), "bob", kCode);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->result(), "PB0101");
    EXPECT_FALSE(read_user(db, "bob")->registered);

    // Enabled, the same passcode is accepted: nothing of the state moved while disabled.
    auto [enabled_status, enabled] = post("/v1/users/alice/enable");
    EXPECT_EQ(enabled_status, 200);
    EXPECT_EQ(enabled["disabled"], false);
    auto [accepted_status, accepted] =
        post("/v1/verify",
             json{{"user", "alice"}, {"passcode", token_passcode(seed, counter, 6)}}.dump());
    EXPECT_EQ(accepted["accepted"], true) << accepted.dump();

    auto [deleted_status, deleted] = remove("/v1/users/alice");
    EXPECT_EQ(deleted_status, 200);
    EXPECT_EQ(deleted["deleted"], true);
    auto [gone_status, gone] =
        post("/v1/verify",
             json{{"user", "alice"}, {"passcode", token_passcode(seed, counter + 1, 6)}}.dump());
    EXPECT_EQ(gone["reason"], "unknown-user");
    for (auto [status, body] : {remove("/v1/users/alice"), post("/v1/users/alice/disable"),
                                post("/v1/users/nobody/enable")}) {
        EXPECT_EQ(status, 404);
        EXPECT_EQ(body["error"], "no such user");
    }
    EXPECT_EQ(get("/v1/users").second["users"].size(), 1u); // bob

    // Every change, and the refusals it caused, in the audit log with the operator's address.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    const std::string peer = "\"peer\":\"127.0.0.1:";
    for (const std::string& line :
         {std::string("\"event\":\"disable\",\"outcome\":\"disabled\",") + peer,
          std::string("\"event\":\"enable\",\"outcome\":\"enabled\",") + peer,
          std::string("\"event\":\"delete\",\"outcome\":\"deleted\",") + peer}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find("\"event\":\"register\",\"outcome\":\"disabled\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"event\":\"verify\",\"failures\":0,\"outcome\":\"disabled\""),
              std::string::npos)
        << log;
}

// Enrolment over the API makes the code as `enroll` does and gives it in the answer alone: a
// real token registers with it on the port the answer names, and neither the audit log nor the
// server's messages ever hold it.
TEST_P(UserAdminTest, EnrollingOverTheApiGivesTheCodeOnceAndARealTokenRegistersWithIt) {
    enroll("alice", kCode);
    start();
    auto [status, made] = post("/v1/users", json{{"user", "dave"}, {"label", "Bank"}}.dump());
    ASSERT_EQ(status, 201) << made.dump();
    EXPECT_EQ(made["user"], "dave");
    EXPECT_EQ(made["label"], "Bank");
    EXPECT_EQ(made["registrationPort"], server->port());
    const std::string code = made["code"];
    EXPECT_EQ(code.size(), 10u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
    auto reg = register_token(server->port(), "dave", code);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    EXPECT_TRUE(read_user(db, "dave")->registered);
    EXPECT_EQ(get("/v1/users?query=dave").second["users"][0]["label"], "Bank");

    // An existing user only with "replace": a new code, not registered; the label defaults.
    auto [exists_status, exists] = post("/v1/users", json{{"user", "dave"}}.dump());
    EXPECT_EQ(exists_status, 409);
    EXPECT_NE(exists["error"].get<std::string>().find("replace"), std::string::npos);
    auto [replaced_status, replaced] =
        post("/v1/users", json{{"user", "dave"}, {"replace", true}}.dump());
    ASSERT_EQ(replaced_status, 201) << replaced.dump();
    EXPECT_EQ(replaced["label"], "Kestro");
    EXPECT_NE(replaced["code"], code);
    EXPECT_FALSE(read_user(db, "dave")->registered);
    EXPECT_EQ(register_token(server->port(), "dave", code)->result(), "PB0101");
    EXPECT_EQ(register_token(server->port(), "dave", replaced["code"])->result(), "PB0000");

    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    for (const std::string& line :
         {std::string("\"event\":\"enroll\",\"outcome\":\"enrolled\",\"peer\":\"127.0.0.1:"),
          std::string("\"event\":\"enroll\",\"outcome\":\"replaced\",\"peer\":\"127.0.0.1:")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find(code), std::string::npos) << log;
    EXPECT_EQ(log.find(replaced["code"].get<std::string>()), std::string::npos) << log;
}

TEST_P(UserAdminTest, AnEnrolmentTheTokenCouldNotSendIsRefusedSayingWhichFieldAndWhy) {
    enroll("alice", kCode);
    start();
    const struct Case {
        std::string body;
        std::string says; // in the error
    } cases[] = {
        {"not json", "JSON object"},
        {"[\"dave\"]", "JSON object"},
        {json{{"label", "Bank"}}.dump(), "\"user\" is missing"},
        {json{{"user", 7}}.dump(), "\"user\" must be a string"},
        {json{{"user", "dave"}, {"replace", "yes"}}.dump(), "\"replace\" must be a boolean"},
        {json{{"user", "dave"}, {"colour", "blue"}}.dump(), "unknown field \"colour\""},
        {json{{"user", ""}}.dump(), "\"user\" must not be empty"},
        {json{{"user", "dave "}}.dump(), "\"user\" must not be empty or end with a space"},
        {json{{"user", std::string(33, 'd')}}.dump(), "\"user\" is 33 bytes"},
        {json{{"user", "da\tve"}}.dump(), "\"user\" must not hold control characters"},
        {json{{"user", "dave"}, {"label", "Thirteen byte"}}.dump(), "\"label\" is 13 bytes"},
        // An emoji has no place in code page 949.
        {json{{"user", "dave"}, {"label", "\xF0\x9F\x94\x91"}}.dump(),
         "\"label\" cannot be sent: the token sends it in code page 949"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto [status, body] = post("/v1/users", c.body);
        EXPECT_EQ(status, 400);
        EXPECT_NE(body.value("error", "").find(c.says), std::string::npos) << body.dump();
    }
    EXPECT_EQ(get("/v1/users").second["users"].size(), 1u);
    // An enrolment whose line could not be written still gives its code: the user is enrolled,
    // and a 503 would lose the only copy of it. The operator has been told of the audit log.
    server.reset();
    server = serve_api(token_file, {"--audit-log", "/dev/full"});
    client = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
    auto [status, made] = post("/v1/users", json{{"user", "erin"}}.dump());
    EXPECT_EQ(status, 201);
    EXPECT_EQ(made["code"].get<std::string>().size(), 10u);
    EXPECT_TRUE(read_user(db, "erin"));
    EXPECT_NE(server_log().find("cannot write the audit log /dev/full"), std::string::npos);
}

// A database made before users could be disabled: the users table without the column.
TEST_P(UserAdminTest, ADatabaseOfTheVersionBeforeGetsTheColumnWithEveryUserEnabled) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    ASSERT_TRUE(run_sql(db, "ALTER TABLE users DROP COLUMN disabled"));

    CommandResult listed = run_otpd({"list", "--db", db, "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    json users = json::parse(listed.out)["users"];
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["user"], "alice");
    EXPECT_EQ(users[0]["state"], "enrolled");
    EXPECT_EQ(users[1]["disabled"], false);

    CommandResult disabled = run_otpd({"disable", "--db", db, "bob", "--json"});
    EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
    EXPECT_EQ(json::parse(disabled.out)["outcome"], "disabled");
    EXPECT_NE(disabled.err.find("\"event\":\"disable\""), std::string::npos);
    listed = run_otpd({"list", "--db", db, "--state", "disabled", "--json"});
    EXPECT_EQ(json::parse(listed.out)["users"].size(), 1u);
    CommandResult verified = run_otpd({"verify", "--db", db, "bob", "123456", "--json"});
    EXPECT_NE(verified.exit_code, 0);
    EXPECT_EQ(json::parse(verified.out)["outcome"], "disabled");

    EXPECT_EQ(run_otpd({"enable", "--db", db, "bob"}).exit_code, 0);
    EXPECT_EQ(run_otpd({"delete", "--db", db, "alice"}).exit_code, 0);
    CommandResult again = run_otpd({"delete", "--db", db, "alice", "--json"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(json::parse(again.out)["error"], "no user alice");
    listed = run_otpd({"list", "--db", db, "--limit", "1", "--json"});
    EXPECT_EQ(json::parse(listed.out)["users"][0]["state"], "enrolled");
    EXPECT_TRUE(json::parse(listed.out)["next"].is_null());
}

TEST_P(UserAdminTest, EveryRouteWantsTheTokenAndRefusesWhatItCannotRead) {
    enroll("alice", kCode);
    start();
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/v1/users"},
        {"POST", "/v1/users"},
        {"DELETE", "/v1/users/alice"},
        {"POST", "/v1/users/alice/disable"},
        {"POST", "/v1/users/alice/enable"},
    };
    for (const auto& [method, path] : routes) {
        httplib::Request request;
        request.method = method;
        request.path = path;
        auto res = client->send(request);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << path;
    }
    const char* bad_lists[] = {
        "/v1/users?limit=0",      "/v1/users?limit=1001",  "/v1/users?limit=ten",
        "/v1/users?state=frozen", "/v1/users?colour=blue", "/v1/users?query=%zz",
        "/v1/users?after=%01",
    };
    for (const char* path : bad_lists) {
        SCOPED_TRACE(path);
        auto [status, body] = get(path);
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(body.contains("error")) << body.dump();
    }
    EXPECT_EQ(get("/v1/users?query=" + std::string(33, 'q')).first, 400);
    for (const std::string& path :
         {"/v1/users/" + std::string(33, 'u') + "/disable",
          std::string("/v1/users/al%01ice/disable"), std::string("/v1/users//disable"),
          std::string("/v1/users/al%zzice/enable")}) {
        SCOPED_TRACE(path);
        auto [status, body] = post(path);
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(body.contains("error")) << body.dump();
    }
    // A name that needs percent-encoding is the user it decodes to.
    enroll("carol smith", kCode);
    EXPECT_EQ(post("/v1/users/carol%20smith/disable").first, 200);
    EXPECT_EQ(get("/v1/users?query=carol%20smith&state=disabled").second["users"].size(), 1u);
    // Another method or action is no route.
    EXPECT_EQ(post("/v1/users/alice/freeze").first, 404);
    EXPECT_EQ(post("/v1/users/alice").first, 404);
    EXPECT_EQ(remove("/v1/users").first, 404);
    // Nothing above changed alice.
    EXPECT_EQ(get("/v1/users?query=alice").second["users"][0]["state"], "enrolled");
}

// The records the table holds for `query`, once it holds at least `count` of them: the table is
// written in batches, a moment after the lines.
json records_once(UserAdminTest& test, const std::string& query, std::size_t count);

// Each audit line is kept in the store as well: the API gives the records newest first, by user,
// outcome and time, a page at a time, and the `audit` command gives the same.
TEST_P(UserAdminTest, AuditRecordsAreKeptBesideTheLogAndQueriedNewestFirst) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    start();
    ASSERT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0000");
    const Bytes seed = read_user(db, "alice")->seed;
    const std::uint32_t counter = settled_counter();
    std::string wrong = token_passcode(seed, counter, 6);
    wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
    const std::int64_t started = std::time(nullptr);
    for (const auto& [user, passcode] : std::vector<std::pair<std::string, std::string>>{
             {"alice", wrong},
             {"alice", token_passcode(seed, counter, 6)},
             {"alice", token_passcode(seed, counter, 6)},
             {"nobody", "123456"}}) {
        ASSERT_EQ(post("/v1/verify", json{{"user", user}, {"passcode", passcode}}.dump()).first,
                  200);
    }
    ASSERT_EQ(post("/v1/users/bob/disable").first, 200);

    // The commands' enrolments, then register, wrong, ok, replayed, unknown-user, disable:
    // newest first.
    json all = records_once(*this, "", 8)["records"];
    ASSERT_EQ(all.size(), 8u) << all.dump();
    const char* outcomes[] = {"disabled", "unknown-user", "replayed", "ok",
                              "wrong",    "registered",   "enrolled", "enrolled"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]["outcome"], outcomes[i]);
        if (i > 0) {
            EXPECT_LT(all[i]["id"], all[i - 1]["id"]);
            EXPECT_LE(all[i]["time"], all[i - 1]["time"]);
        }
    }
    EXPECT_EQ(all[0]["event"], "disable");
    EXPECT_EQ(all[0]["user"], "bob");
    EXPECT_EQ(all[0]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << all[0].dump();
    EXPECT_EQ(all[4]["event"], "verify");
    EXPECT_EQ(all[4]["detail"]["failures"], 1) << all[4].dump();
    EXPECT_GE(all[0]["time"], started - 1);

    const struct Case {
        std::string query;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"?user=alice&outcome=wrong", {"wrong"}},
        {"?user=alice", {"replayed", "ok", "wrong", "registered", "enrolled"}},
        {"?outcome=unknown-user", {"unknown-user"}},
        {"?user=bob", {"disabled", "enrolled"}},
        {"?since=" + std::to_string(started + 3600), {}},
        {"?before=" + std::to_string(started - 3600), {}},
        {"?since=" + std::to_string(started - 3600) + "&outcome=ok", {"ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto [status, page] = get("/v1/audit" + c.query);
        ASSERT_EQ(status, 200) << page.dump();
        std::vector<std::string> got;
        for (const auto& record : page["records"]) {
            got.push_back(record["outcome"]);
        }
        EXPECT_EQ(got, c.outcomes);
    }
    // Pages of two, each after the last one's `next`, are the whole list.
    json paged = json::array();
    std::string after;
    for (int pages = 0; pages < 10; ++pages) {
        auto [status, page] = get("/v1/audit?limit=2" + after);
        ASSERT_EQ(status, 200);
        for (const auto& record : page["records"]) {
            paged.push_back(record);
        }
        if (page["next"].is_null()) {
            break;
        }
        after = "&after=" + std::to_string(page["next"].get<std::int64_t>());
    }
    EXPECT_EQ(paged, all);

    CommandResult listed = run_otpd({"audit", "--db", db, "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out)["records"], all);
    listed = run_otpd({"audit", "--db", db, "--user", "alice", "--outcome", "wrong"});
    EXPECT_NE(listed.out.find("  verify  alice  wrong  127.0.0.1:"), std::string::npos)
        << listed.out;
    listed = run_otpd({"audit", "--db", db, "--limit", "0"});
    EXPECT_EQ(listed.exit_code, 2);
}

TEST_P(UserAdminTest, AuditAndStatsWantTheTokenAndRefuseWhatTheyCannotRead) {
    enroll("alice", kCode);
    start();
    for (const char* path : {"/v1/audit", "/v1/stats"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401) << path;
    }
    const std::string now = std::to_string(std::time(nullptr));
    for (const std::string& path :
         {std::string("/v1/audit?limit=0"), std::string("/v1/audit?limit=1001"),
          std::string("/v1/audit?outcome=great"), std::string("/v1/audit?since=yesterday"),
          std::string("/v1/audit?before=-5"), std::string("/v1/audit?after=0"),
          std::string("/v1/audit?colour=blue"), "/v1/audit?user=" + std::string(33, 'u'),
          std::string("/v1/stats?step=0"), std::string("/v1/stats?step=86401"),
          std::string("/v1/stats?since=soon"), std::string("/v1/stats?until=" + now),
          // A million steps of a second since 1970.
          std::string("/v1/stats?since=0&step=1")}) {
        SCOPED_TRACE(path);
        auto [status, body] = get(path);
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(body.contains("error")) << body.dump();
    }
    EXPECT_EQ(post("/v1/audit").first, 404);
}

// The stats count the table's verifies by outcome and the registrations, step by step from
// `since`, and the users in each standing.
TEST_P(UserAdminTest, StatsCountVerifiesByOutcomeAndRegistrationsStepByStep) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    enroll("carol", kCode);
    const std::string user = postgres(db) ? "\"user\"" : "user";
    ASSERT_TRUE(run_sql(db, "UPDATE users SET disabled = 1 WHERE " + user + " = 'bob'"));
    ASSERT_TRUE(
        run_sql(db, "UPDATE users SET locked_until = 4102444800 WHERE " + user + " = 'carol'"));
    const std::int64_t base = std::time(nullptr) / 60 * 60 - 600;
    auto row = [&](std::int64_t time, const char* event, const char* outcome) {
        return "(" + std::to_string(time) + ", '" + event + "', 'alice', '" + outcome +
               "', '', '{}')";
    };
    ASSERT_TRUE(run_sql(
        audit_db(), "INSERT INTO audit (time, event, " + user + ", outcome, peer, detail) VALUES " +
                        row(base - 1, "verify", "ok") + ", " + row(base, "verify", "ok") + ", " +
                        row(base + 59, "verify", "ok") + ", " + row(base + 60, "verify", "wrong") +
                        ", " + row(base + 61, "register", "registered") + ", " +
                        row(base + 62, "register", "code-used") + ", " +
                        row(base + 125, "unlock", "unlocked")));
    start();
    auto [status, stats] = get("/v1/stats?since=" + std::to_string(base) + "&step=60");
    ASSERT_EQ(status, 200) << stats.dump();
    EXPECT_EQ(stats["step"], 60);
    EXPECT_EQ(stats["since"], base);
    ASSERT_EQ(stats["series"].size(), 11u) << stats.dump();
    for (std::size_t i = 0; i < stats["series"].size(); ++i) {
        EXPECT_EQ(stats["series"][i]["time"], base + 60 * static_cast<std::int64_t>(i));
    }
    // Every verify outcome word is in every step.
    for (const char* word : {"ok", "wrong", "replayed", "locked", "unknown-user", "not-registered",
                             "out-of-range", "disabled"}) {
        EXPECT_TRUE(stats["series"][5].contains(word)) << word;
    }
    EXPECT_EQ(stats["series"][0]["ok"], 2);
    EXPECT_EQ(stats["series"][0]["wrong"], 0);
    EXPECT_EQ(stats["series"][1]["wrong"], 1);
    EXPECT_EQ(stats["series"][1]["ok"], 0);
    EXPECT_EQ(stats["registrations"][1], (json{{"time", base + 60}, {"count", 1}}));
    EXPECT_EQ(stats["registrations"][0]["count"], 0);
    EXPECT_EQ(
        stats["users"],
        (json{{"total", 3}, {"enrolled", 1}, {"registered", 0}, {"locked", 1}, {"disabled", 1}}));
    // Without parameters: the last hour in minutes, the step of now the last.
    auto [hour_status, hour] = get("/v1/stats");
    ASSERT_EQ(hour_status, 200);
    EXPECT_EQ(hour["step"], 60);
    EXPECT_EQ(hour["series"].size(), 61u);
    EXPECT_NEAR(hour["since"].get<double>(), static_cast<double>(std::time(nullptr) - 3600), 5);
}

// Records beyond the retention bound (older than --audit-keep-days, or past the newest
// --audit-keep-rows) are pruned as the server starts and then every minute.
TEST_P(UserAdminTest, AuditRecordsBeyondTheRetentionBoundArePruned) {
    enroll("alice", kCode);
    const std::string user = postgres(db) ? "\"user\"" : "user";
    const std::int64_t now = std::time(nullptr);
    std::string rows;
    for (int i = 0; i < 30; ++i) {
        // Ten of two days ago, then twenty of the last minutes, in the order of their ids.
        const std::int64_t time = i < 10 ? now - 2 * 86400 : now - 600 + i;
        rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(time) +
                ", 'verify', 'u" + std::to_string(i) + "', 'ok', '', '{}')";
    }
    ASSERT_TRUE(run_sql(audit_db(), "INSERT INTO audit (time, event, " + user +
                                        ", outcome, peer, detail) VALUES " + rows));
    write_secret(token_file, std::string(kToken) + "\n");
    server = serve_api(token_file, {"--audit-keep-days", "1", "--audit-keep-rows", "15"});
    client = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
    // Pruned before anything else is written: the newest fifteen, all of the last day.
    json kept;
    for (int i = 0; i < 100; ++i) {
        kept = get("/v1/audit?limit=100").second["records"];
        if (kept.size() <= 15u) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(kept.size(), 15u) << kept.dump();
    EXPECT_EQ(kept.front()["user"], "u29");
    EXPECT_EQ(kept.back()["user"], "u15");
    for (const auto& args : {std::vector<std::string>{"--audit-keep-days", "-1"},
                             std::vector<std::string>{"--audit-keep-rows", "many"}}) {
        std::vector<std::string> serve_args = {"serve", "--db", db};
        serve_args.insert(serve_args.end(), args.begin(), args.end());
        EXPECT_EQ(run_otpd(serve_args).exit_code, 2) << args[0];
    }
}

// A database made before the records were kept: the table (SQLite: its file, mode 0600) is
// made when first needed, and the server keeps its records in it.
TEST_P(UserAdminTest, ADatabaseWithoutTheAuditTableGetsIt) {
    enroll("alice", kCode);
    drop_audit_records();
    CommandResult listed = run_otpd({"audit", "--db", db, "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(json::parse(listed.out)["records"], json::array());
    // The commands keep their records there too, without a peer.
    drop_audit_records();
    EXPECT_EQ(run_otpd({"enable", "--db", db, "alice"}).exit_code, 0);
    listed = run_otpd({"audit", "--db", db, "--json"});
    json records = json::parse(listed.out)["records"];
    ASSERT_EQ(records.size(), 1u) << listed.out;
    EXPECT_EQ(records[0]["event"], "enable");
    EXPECT_TRUE(records[0]["peer"].is_null());
    if (!postgres(db)) {
        struct stat st {};
        ASSERT_EQ(stat(audit_db().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    drop_audit_records();
    start();
    ASSERT_EQ(post("/v1/users/alice/disable").first, 200);
    EXPECT_EQ(records_once(*this, "?user=alice", 1)["records"][0]["event"], "disable");
}

json records_once(UserAdminTest& test, const std::string& query, std::size_t count) {
    json page;
    for (int i = 0; i < 100; ++i) {
        page = test.get("/v1/audit" + query).second;
        if (page["records"].size() >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return page;
}

INSTANTIATE_TEST_SUITE_P(Stores, UserAdminTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

} // namespace
} // namespace otpd_test

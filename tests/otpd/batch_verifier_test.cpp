// The verifier that decides many requests in one transaction, driven in this process against a
// real SQLite file and a real PostgreSQL server: however requests are grouped, each is answered
// as if the requests had been decided one after another in the order they arrived, a passcode
// is accepted once, and a batch that cannot be written answers failed and leaves nothing behind.
#include "cli/output.h"
#include "otpd_process.h"
#include "postgres_server.h"
#include "service/serve_config.h"
#include "store/database_pool.h"
#include "token_client.h"
#include "verifier_calls.h"
#include "verify/audit.h"
#include "verify/batch_verifier.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <future>
#include <map>
#include <sys/stat.h>
#include <thread>

namespace otpd_test {
namespace {

using otpd::BatchVerifier;
using otpd::kBatchDefaults;
using otpd::Outcome;

constexpr std::int64_t kAt = 1700000000;
constexpr std::uint32_t kCounter = 25111586; // of kAt in 30 s steps

enum class Store { sqlite, postgresql };

// One database, users put in it directly, and plain SQL on it behind the verifier's back.
class BatchVerifierTest : public ::testing::TestWithParam<Store> {
  protected:
    void SetUp() override {
        options_.key_file = dir_.file("server.key");
        if (GetParam() == Store::postgresql) {
            std::string why;
            PostgresServer* server = PostgresServer::get(why);
            if (server == nullptr) {
                GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
            }
            options_.path = server->new_database();
        } else {
            options_.path = dir_.file("users.db");
        }
        std::string error;
        auto db = otpd::Database::open(options_, true, log_, error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(otpd::Output::get().audit_to_file(dir_.file("audit.log"), error)) << error;
    }

    void TearDown() override {
        std::string error;
        // Back to stderr, so that no later test writes into this test's folder.
        otpd::Output::get().audit_to_file("/dev/stderr", error);
    }

    std::shared_ptr<otpd::DatabasePool> pool() {
        return std::make_shared<otpd::DatabasePool>(options_, log_);
    }

    // A user whose token holds `seed` (registered unless told otherwise).
    Bytes add_user(const std::string& user, bool registered = true) {
        std::string error;
        auto db = otpd::Database::open(options_, false, log_, error);
        EXPECT_TRUE(db) << error;
        otpd::Seed seed{};
        RAND_bytes(seed.data(), static_cast<int>(seed.size()));
        otpd::NewUser row;
        row.user = user;
        row.env_info = *otpd::make_env_info({"label", 30, 6, 0, "20260101"}, error);
        row.sealed_seed = *db->seal(user, seed, error);
        EXPECT_EQ(db->store().add(row, false, error), otpd::AddOutcome::added);
        if (registered) {
            otpd::policy::UserState state;
            state.registered_at = kAt - 3600;
            EXPECT_EQ(db->store().update_state(user, 0, state, error),
                      otpd::UpdateOutcome::updated);
        }
        return Bytes(seed.begin(), seed.end());
    }

    otpd::policy::UserState state_of(const std::string& user) {
        std::string error;
        auto db = otpd::Database::open(options_, false, log_, error);
        otpd::StoredUser record;
        EXPECT_TRUE(db && db->find_user(user, record, error)) << error;
        return record.state;
    }

    // Plain SQL on a connection of the test's own; kept open for `hold`.
    class Connection {
      public:
        explicit Connection(const std::string& db) {
            if (db.rfind("postgresql://", 0) == 0) {
                pg_ = PQconnectdb(db.c_str());
                PQsetNoticeProcessor(
                    pg_, [](void*, const char*) {}, nullptr);
            } else {
                sqlite3_open_v2(db.c_str(), &lite_, SQLITE_OPEN_READWRITE, nullptr);
            }
        }
        ~Connection() {
            PQfinish(pg_);
            sqlite3_close(lite_);
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        bool exec(const std::string& sql) {
            if (pg_ != nullptr) {
                PGresult* r = PQexec(pg_, sql.c_str());
                bool ok =
                    PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
                EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(pg_);
                PQclear(r);
                return ok;
            }
            char* message = nullptr;
            bool ok = sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
            EXPECT_TRUE(ok) << sql << ": " << (message != nullptr ? message : "");
            sqlite3_free(message);
            return ok;
        }

      private:
        PGconn* pg_ = nullptr;
        sqlite3* lite_ = nullptr;
    };

    // Holds back every write of the verifier until `release`: the SQLite file's write lock, or
    // for PostgreSQL the row of `user`, so that whatever queues meanwhile forms one batch.
    void hold(Connection& gate, const std::string& user) {
        if (GetParam() == Store::postgresql) {
            gate.exec("BEGIN");
            gate.exec("SELECT 1 FROM users WHERE \"user\" = '" + user + "' FOR UPDATE");
        } else {
            gate.exec("BEGIN IMMEDIATE");
        }
    }
    void release(Connection& gate) { gate.exec("COMMIT"); }

    std::string audit_log() const { return read_file(dir_.file("audit.log")); }

    TempDir dir_;
    otpd::DatabaseOptions options_;
    // What the verifiers tell goes to stderr, and their audit lines to the test's audit.log.
    otpd::Log log_ = [](otpd::Severity, const std::string& message) {
        otpd::Output::get().note(message, 6);
    };
    otpd::AuditSink audit_ = [](const std::string& lines) {
        return otpd::Output::get().audit(lines);
    };
};

// The passcodes of successive rounds, at counters from kCounter on, each one that no other
// counter near kCounter shares. With a window of 100 steps a six-digit passcode of a random seed
// also stands at another counter of the window in about one round of 2 500, and a copy of it
// is then rightly accepted a second time, at that other counter.
std::vector<std::string> distinct_passcodes(const Bytes& seed, int rounds) {
    constexpr int kReach = 250; // beyond the window either side, with the drift rounds leave
    std::map<std::string, int> seen;
    for (int step = -kReach; step <= rounds + kReach; ++step) {
        ++seen[token_passcode(seed, kCounter + static_cast<std::uint32_t>(step), 6)];
    }
    std::vector<std::string> codes;
    for (int step = 0; static_cast<int>(codes.size()) < rounds; ++step) {
        std::string code = token_passcode(seed, kCounter + static_cast<std::uint32_t>(step), 6);
        if (seen[code] == 1) {
            codes.push_back(code);
        }
    }
    return codes;
}

std::string other_passcode(std::string code) {
    code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
    return code;
}

TEST_P(BatchVerifierTest, ConcurrentCopiesOfOnePasscodeAreAcceptedOnce) {
    Bytes seed = add_user("alice");
    BatchVerifier verifier(pool(), {.window = 100, .max_drift = 100}, audit_, log_, kBatchDefaults);
    constexpr int kThreads = 64;
    constexpr int kRounds = 5;
    const std::vector<std::string> codes = distinct_passcodes(seed, kRounds);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string& code = codes[static_cast<std::size_t>(round)];
        std::vector<Answer> answers(kThreads);
        std::barrier together(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                together.arrive_and_wait();
                answers[static_cast<std::size_t>(i)] =
                    verify(verifier, "alice", code, kAt, "127.0.0.1:1");
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        int accepted = 0;
        for (const auto& answer : answers) {
            ASSERT_TRUE(answer.decided);
            if (answer.accepted) {
                ++accepted;
            } else {
                EXPECT_EQ(answer.reason, Outcome::replayed);
            }
        }
        EXPECT_EQ(accepted, 1);
    }
    // A replay is no guess: the copies leave the failure count alone.
    EXPECT_EQ(state_of("alice").failures, 0);
}

TEST_P(BatchVerifierTest, TwoInstancesOnOneDatabaseAcceptAPasscodeOnce) {
    Bytes seed = add_user("alice");
    // Each with its own connections, as two servers have.
    BatchVerifier first(pool(), {.window = 100, .max_drift = 100}, audit_, log_, kBatchDefaults);
    BatchVerifier second(pool(), {.window = 100, .max_drift = 100}, audit_, log_, kBatchDefaults);
    constexpr int kPerInstance = 8;
    constexpr int kRounds = 20;
    const std::vector<std::string> codes = distinct_passcodes(seed, kRounds);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string& code = codes[static_cast<std::size_t>(round)];
        std::atomic<int> accepted{0};
        std::atomic<int> replayed{0};
        std::barrier together(2 * kPerInstance);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2 * kPerInstance; ++i) {
            threads.emplace_back([&, i] {
                BatchVerifier& verifier = i % 2 == 0 ? first : second;
                together.arrive_and_wait();
                auto answer = verify(verifier, "alice", code, kAt, "127.0.0.1:1");
                if (answer.decided && answer.accepted) {
                    ++accepted;
                } else if (answer.decided && answer.reason == Outcome::replayed) {
                    ++replayed;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(accepted, 1);
        EXPECT_EQ(replayed, 2 * kPerInstance - 1);
    }
}

// Two instances' batches over the same users in different orders: none waits on the other in a
// cycle, and no failure is lost, as it would be if one batch wrote over what another decided.
TEST_P(BatchVerifierTest, TwoInstancesCountEveryFailureOfSharedUsers) {
    constexpr int kUsers = 8;
    for (int u = 0; u < kUsers; ++u) {
        add_user("user" + std::to_string(u));
    }
    const otpd::policy::Settings rules{.max_failures = 1 << 30};
    BatchVerifier first(pool(), rules, audit_, log_, kBatchDefaults);
    BatchVerifier second(pool(), rules, audit_, log_, kBatchDefaults);
    constexpr int kThreads = 16;
    constexpr int kEach = 40; // verifies per thread, spread evenly over the users
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            BatchVerifier& verifier = t % 2 == 0 ? first : second;
            for (int i = 0; i < kEach; ++i) {
                // Forwards on one instance, backwards on the other.
                int u = t % 2 == 0 ? (t + i) % kUsers : kUsers - 1 - (t + i) % kUsers;
                auto out = verify(verifier, "user" + std::to_string(u), "00000x", kAt, "p");
                wrong += out.decided && out.reason == Outcome::wrong;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, kThreads * kEach);
    for (int u = 0; u < kUsers; ++u) {
        EXPECT_EQ(state_of("user" + std::to_string(u)).failures, kThreads * kEach / kUsers)
            << "user" << u;
    }
}

// Requests queued together while the verifier's writes are held back, then decided in one
// batch: each answer is the one the requests give one after another in arrival order.
TEST_P(BatchVerifierTest, ABatchAnswersAsTheRequestsInArrivalOrder) {
    Bytes alice = add_user("alice");
    Bytes bob = add_user("bob");
    Bytes carol = add_user("carol");
    Bytes erin = add_user("erin");
    add_user("dave", false);
    add_user("gate");
    // Quotes, a backslash, a comma and braces: the characters of an SQL array's text form.
    const std::string odd = "o\"brien\\, {x} \xc3\xa9";
    Bytes odd_seed = add_user(odd);
    auto right = [](const Bytes& seed, int step) {
        return token_passcode(seed, kCounter + static_cast<unsigned>(step), 6);
    };
    const otpd::policy::Settings rules{.window = 1, .max_failures = 2};
    BatchVerifier verifier(pool(), rules, audit_, log_, kBatchDefaults);
    // Bob starts locked: two failures.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(verify(verifier, "bob", other_passcode(right(bob, 0)), kAt, "p").reason,
                  Outcome::wrong);
    }

    enum class Kind { verify, unlock, resync };
    struct Case {
        Kind kind;
        std::string user;
        std::string passcode;
        bool decided;
        bool accepted; // unlocked, resynced
        Outcome reason;
        std::string second = {}; // a resync's second passcode
    } cases[] = {
        {Kind::verify, "carol", other_passcode(right(carol, 0)), true, false, Outcome::wrong},
        {Kind::verify, "alice", right(alice, 0), true, true, Outcome::ok},
        // The second sees the first's write.
        {Kind::verify, "alice", right(alice, 0), true, false, Outcome::replayed},
        {Kind::verify, "bob", right(bob, 0), true, false, Outcome::locked},
        {Kind::verify, "nobody", right(alice, 1), true, false, Outcome::unknown_user},
        {Kind::verify, "dave", "123456", true, false, Outcome::not_registered},
        // A NUL byte in a name: no such user, and no harm to the batch.
        {Kind::verify, std::string("alice\0x", 7), right(alice, 1), true, false,
         Outcome::unknown_user},
        // Carol's second failure locks her, so her right passcode after it is refused.
        {Kind::verify, "carol", other_passcode(right(carol, 0)), true, false, Outcome::wrong},
        {Kind::verify, "carol", right(carol, 0), true, false, Outcome::locked},
        // Bob unlocked, then his right passcode: in this order it is accepted.
        {Kind::unlock, "bob", "", true, true, Outcome::unlocked},
        {Kind::verify, "bob", right(bob, 0), true, true, Outcome::ok},
        {Kind::verify, "alice", right(alice, 1), true, true, Outcome::ok},
        {Kind::verify, odd, right(odd_seed, 0), true, true, Outcome::ok},
        {Kind::verify, odd, right(odd_seed, 0), true, false, Outcome::replayed},
        // Far ahead: refused until the resync, accepted after it.
        {Kind::verify, "erin", right(erin, 42), true, false, Outcome::wrong},
        {Kind::resync, "erin", right(erin, 40), true, true, Outcome::ok, right(erin, 41)},
        {Kind::verify, "erin", right(erin, 42), true, true, Outcome::ok},
    };

    Connection gate(options_.path);
    hold(gate, "gate");
    // The first batch: the one request that waits for the gate.
    auto gated = verify_async(verifier, "gate", other_passcode(right(alice, 0)), kAt, "p");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::future<Answer>> answers;
    for (const Case& c : cases) {
        if (c.kind == Kind::verify) {
            answers.push_back(verify_async(verifier, c.user, c.passcode, kAt, "p"));
        } else if (c.kind == Kind::unlock) {
            answers.push_back(unlock_async(verifier, c.user, "p"));
        } else {
            answers.push_back(resync_async(verifier, c.user, c.passcode, c.second, kAt, "p"));
        }
    }
    release(gate);
    EXPECT_EQ(gated.get().reason, Outcome::wrong);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + ": " + c.user);
        auto out = answers[i].get();
        EXPECT_EQ(out.decided, c.decided);
        EXPECT_EQ(out.accepted, c.accepted);
        EXPECT_EQ(out.reason, c.reason);
        if (c.kind == Kind::resync) {
            EXPECT_EQ(out.drift, 41);
        }
    }
    // Bob's two, the gate's and one of everything queued behind it (the gate's request may
    // have shared its batch with the first of them, had it queued late).
    EXPECT_LE(verifier.batches(), 5u);
    EXPECT_GE(verifier.batches(), 3u);
    EXPECT_EQ(state_of("carol").failures, 2);
    EXPECT_EQ(state_of("bob").failures, 0);
    EXPECT_EQ(state_of("alice").last_counter, kCounter + 1);
    EXPECT_EQ(state_of(odd).last_counter, kCounter);
}

// The store refuses the write of one user in the middle of a batch: that request answers
// failed, the others are decided and written without it.
TEST_P(BatchVerifierTest, AFailedWriteFailsItsRequestAlone) {
    Bytes alice = add_user("alice");
    Bytes poison = add_user("poison");
    add_user("gate");
    Connection sql(options_.path);
    if (GetParam() == Store::postgresql) {
        sql.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                 " $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
        sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON users FOR EACH ROW"
                 " WHEN (OLD.\"user\" = 'poison') EXECUTE FUNCTION refuse()");
    } else {
        sql.exec("CREATE TRIGGER refuse BEFORE UPDATE ON users WHEN OLD.user = 'poison'"
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    BatchVerifier verifier(pool(), {}, audit_, log_, kBatchDefaults);
    Connection gate(options_.path);
    hold(gate, "gate");
    auto gated = verify_async(verifier, "gate", "000000", kAt, "p");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::pair<const char*, std::string> requests[3] = {
        {"alice", token_passcode(alice, kCounter, 6)},
        {"poison", token_passcode(poison, kCounter, 6)},
        {"alice", token_passcode(alice, kCounter, 6)},
    };
    std::future<Answer> answers[3];
    for (int i = 0; i < 3; ++i) {
        answers[i] = verify_async(verifier, requests[i].first, requests[i].second, kAt, "p");
    }
    release(gate);
    gated.get();
    auto first = answers[0].get();
    auto refused = answers[1].get();
    auto again = answers[2].get();
    EXPECT_FALSE(refused.decided);
    EXPECT_TRUE(first.decided && first.accepted);
    EXPECT_TRUE(again.decided && again.reason == Outcome::replayed);
    EXPECT_EQ(state_of("alice").last_counter, kCounter);
    EXPECT_EQ(state_of("poison").last_counter, std::nullopt);
    EXPECT_EQ(audit_log().find("\"user\":\"poison\""), std::string::npos) << audit_log();
}

// The whole batch cannot be written: every request answers failed, no audit line is written and
// nothing of the batch is in the database, so the same passcodes are still good afterwards.
TEST_P(BatchVerifierTest, ABatchThatCannotBeWrittenAnswersFailedAndLeavesNothing) {
    Bytes alice = add_user("alice");
    Bytes bob = add_user("bob");
    add_user("gate");
    Connection sql(options_.path);
    std::unique_ptr<Connection> holder;
    Connection gate(options_.path);
    if (GetParam() == Store::postgresql) {
        // Checked only at commit, after every request of the batch was decided and written.
        sql.exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS"
                 " $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
        sql.exec("CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON users DEFERRABLE INITIALLY"
                 " DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse()");
    } else {
        // Another process writing for longer than the busy time.
        holder = std::make_unique<Connection>(options_.path);
        holder->exec("BEGIN IMMEDIATE");
    }
    {
        BatchVerifier verifier(pool(), {}, audit_, log_, kBatchDefaults);
        // The gate's request first and alone, so that the others share one transaction.
        if (GetParam() == Store::postgresql) {
            hold(gate, "gate");
        }
        const std::pair<const char*, std::string> requests[4] = {
            {"gate", "000000"},
            {"alice", token_passcode(alice, kCounter, 6)},
            {"bob", other_passcode(token_passcode(bob, kCounter, 6))},
            {"alice", token_passcode(alice, kCounter, 6)},
        };
        std::future<Answer> answers[4];
        for (int i = 0; i < 4; ++i) {
            answers[i] = verify_async(verifier, requests[i].first, requests[i].second, kAt, "p");
            if (i == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        if (GetParam() == Store::postgresql) {
            release(gate);
        }
        for (auto& answer : answers) {
            EXPECT_FALSE(answer.get().decided);
        }
        EXPECT_EQ(verifier.batches(), 0u);
    }
    EXPECT_EQ(audit_log(), "");
    if (holder) {
        holder->exec("ROLLBACK");
    } else {
        sql.exec("DROP TRIGGER refuse ON users");
    }
    EXPECT_EQ(state_of("bob").failures, 0);
    BatchVerifier verifier(pool(), {}, audit_, log_, kBatchDefaults);
    auto out = verify(verifier, "alice", token_passcode(alice, kCounter, 6), kAt, "p");
    EXPECT_TRUE(out.decided && out.accepted);
}

// Another writer holds what a verify must write for longer than the deadline (PostgreSQL: the
// user's row, ended by the session's statement_timeout; SQLite: the file's write lock, past the
// busy time): the verify is answered as not decided in time, the store is marked stalled, and
// once the writer is gone the same passcode is accepted and the mark is gone.
TEST_P(BatchVerifierTest, AWriterHoldingOnPastTheDeadlineIsAnsweredAsTimedOut) {
    Bytes alice = add_user("alice");
    options_.timeout = std::chrono::seconds(1);
    options_.health = std::make_shared<otpd::StoreHealth>();
    Connection gate(options_.path);
    hold(gate, "alice");
    BatchVerifier verifier(pool(), {}, audit_, log_, kBatchDefaults);
    const std::string code = token_passcode(alice, kCounter, 6);
    auto start = std::chrono::steady_clock::now();
    Answer held = verify(verifier, "alice", code, kAt, "p");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(held.decided);
    EXPECT_EQ(held.unanswered, otpd::Unanswered::store_timed_out);
    EXPECT_TRUE(options_.health->stalled());
    // Within the deadline, give or take a slow machine; and not at once either.
    EXPECT_GT(took, 0.5);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(audit_log(), "");
    release(gate);
    Answer free = verify(verifier, "alice", code, kAt, "p");
    EXPECT_TRUE(free.decided && free.accepted);
    EXPECT_FALSE(options_.health->stalled());
}

INSTANTIATE_TEST_SUITE_P(Stores, BatchVerifierTest,
                         ::testing::Values(Store::sqlite, Store::postgresql),
                         [](const ::testing::TestParamInfo<Store>& info) {
                             return info.param == Store::sqlite ? "SQLite" : "PostgreSQL";
                         });

} // namespace
} // namespace otpd_test

// The verifier without a transport: T threads verifying wrong passcodes (the whole window tried,
// then the failure count written, as in the load benchmark) through the verifier that decides
// each request alone and through the one that decides them in batches, on an SQLite file and on
// a PostgreSQL server started here in a temporary folder. Prints verifies/s and verifies per CPU
// second of this process (the database server's own CPU not counted), beside the yardstick: one
// prepared SQLite row read and one HMAC-SHA1 in a bare loop.
//
//   otpd_verify_bench [--threads T,T,...] [--users N] [--seconds S] [--store
//   sqlite|postgresql|both]
#include "cli/output.h"
#include "otpd_process.h"
#include "postgres_server.h"
#include "service/serve_config.h"
#include "store/database_pool.h"
#include "store_verifier.h"
#include "verifier_calls.h"
#include "verify/batch_verifier.h"
#include "yardstick.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAt = 1700000000;

struct Options {
    std::vector<int> threads = {1, 8, 64};
    int users = 256;
    double seconds = 2;
    std::string store = "both";
    std::string verifier = "both"; // store (one commit per verify), batch or both
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        std::string value = argv[i + 1];
        if (arg == "--threads") {
            o.threads.clear();
            for (std::size_t at = 0; at < value.size();) {
                std::size_t comma = value.find(',', at);
                o.threads.push_back(std::max(1, std::atoi(value.substr(at, comma - at).c_str())));
                at = comma == std::string::npos ? value.size() : comma + 1;
            }
        } else if (arg == "--users") {
            o.users = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--seconds") {
            o.seconds = std::max(0.2, std::atof(value.c_str()));
        } else if (arg == "--store") {
            o.store = value;
        } else if (arg == "--verifier") {
            o.verifier = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

std::string user_name(int i) {
    return "user" + std::to_string(i);
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the verifiers tell goes to stderr; their audit lines go where the output layer sends them.
void tell(otpd::Severity severity, const std::string& message) {
    otpd::Output::get().note(message, otpd::syslog_priority(severity));
}

bool write_audit(const std::string& lines) {
    return otpd::Output::get().audit(lines);
}

std::shared_ptr<otpd::DatabasePool> pool(const otpd::DatabaseOptions& options) {
    return std::make_shared<otpd::DatabasePool>(options, tell);
}

bool fill(const otpd::DatabaseOptions& options, int users) {
    std::string error;
    auto db = otpd::Database::open(options, true, tell, error);
    if (!db) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    auto env = otpd::make_env_info({"bench", 30, 6, 0, "20260101"}, error);
    for (int i = 0; i < users; ++i) {
        otpd::Seed seed{};
        RAND_bytes(seed.data(), static_cast<int>(seed.size()));
        otpd::NewUser row;
        row.user = user_name(i);
        row.env_info = *env;
        row.sealed_seed = *db->seal(row.user, seed, error);
        otpd::policy::UserState state;
        state.registered_at = kAt - 3600;
        if (db->store().add(row, false, error) != otpd::AddOutcome::added ||
            db->store().update_state(row.user, 0, state, error) != otpd::UpdateOutcome::updated) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
    }
    return true;
}

// Only a "wrong" answer tried the whole window: a locked or unknown user is answered without a
// single HMAC, and counting those would measure something cheaper than a verify.
bool whole_check(const otpd_test::Answer& out) {
    return out.decided && out.reason == otpd::Outcome::wrong;
}

// T threads, each verifying a wrong passcode for the next user, for `seconds`.
void run(const char* label, otpd::Verifier& verifier, int threads, const Options& o) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> failed{0};
    std::vector<std::thread> workers;
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::uint64_t n = 0;
            for (int i = t; !stop.load(std::memory_order_relaxed); i += threads, ++n) {
                // Six digits no token makes: a letter.
                auto out =
                    otpd_test::verify(verifier, user_name(i % o.users), "00000x", kAt, "bench");
                if (!whole_check(out)) {
                    ++failed;
                }
            }
            done += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    for (auto& w : workers) {
        w.join();
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    auto count = static_cast<double>(done.load());
    std::printf("%-34s %3d threads: %8.0f verifies/s, %8.0f per CPU second (%.2f cores)%s\n", label,
                threads, count / wall, count / cpu, cpu / wall,
                failed ? " SOME FAILED OR NOT WRONG" : "");
    std::fflush(stdout);
}

// As a transport on an event loop drives it: `in_flight` requests queued at once, each answer
// queueing the next one from the verifier's own thread, so no thread waits for an answer.
void run_async(otpd::Verifier& verifier, int in_flight, int committers, const Options& o) {
    struct Flow {
        Flow(otpd::Verifier& v, const Options& options) : verifier(v), o(options) {}
        otpd::Verifier& verifier;
        const Options& o;
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> done{0};
        std::atomic<std::uint64_t> failed{0};
        std::atomic<int> open{0};
        std::mutex mutex;
        std::condition_variable closed;

        void next(int i) {
            verifier.submit(std::make_unique<otpd::VerifierRequest>(
                std::in_place_type<otpd::VerifyJob>, "bench",
                [this, i](const otpd::Job& job) {
                    ++done;
                    if (!whole_check(otpd_test::answer_of(job))) {
                        ++failed;
                    }
                    if (!stop.load()) {
                        next(i + 1);
                        return;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    if (--open == 0) {
                        closed.notify_all();
                    }
                },
                user_name(i % o.users), "00000x", kAt));
        }
    } flow(verifier, o);
    double cpu_start = cpu_seconds();
    auto start = Clock::now();
    flow.open = in_flight;
    for (int i = 0; i < in_flight; ++i) {
        flow.next(i * 7);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    flow.stop = true;
    {
        std::unique_lock<std::mutex> lock(flow.mutex);
        flow.closed.wait(lock, [&] { return flow.open == 0; });
    }
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_start;
    auto count = static_cast<double>(flow.done.load());
    std::string label =
        "queued, " + std::to_string(committers) + " committer" + (committers > 1 ? "s" : "");
    std::printf("%-34s %3d queued:  %8.0f verifies/s, %8.0f per CPU second (%.2f cores)%s\n",
                label.c_str(), in_flight, count / wall, count / cpu, cpu / wall,
                flow.failed ? " SOME FAILED OR NOT WRONG" : "");
    std::fflush(stdout);
}

void bench_store(const std::string& name, const otpd::DatabaseOptions& options, const Options& o) {
    otpd::policy::Settings rules;
    rules.max_failures = 1 << 30; // never locked: every verify opens the seed
    std::printf("\n%s, %d users\n", name.c_str(), o.users);
    const bool is_postgres = otpd::is_postgres_url(options.path);
    for (int threads : o.threads) {
        if (o.verifier == "batch") {
        } else if (is_postgres && threads > 90) {
            // A connection per thread: more than the server's 100.
            std::printf("%-34s %3d threads: not run (a connection each)\n", "one commit per verify",
                        threads);
        } else {
            otpd::StoreVerifier verifier(pool(options), rules, write_audit, tell);
            run("one commit per verify", verifier, threads, o);
        }
        for (int committers : {1, 2}) {
            if (o.verifier == "store") {
                break;
            }
            otpd::BatchVerifier verifier(pool(options), rules, write_audit, tell,
                                         {.committers = committers, .max_batch = 256});
            std::string label = "batches, " + std::to_string(committers) + " committer" +
                                (committers > 1 ? "s" : "");
            run(label.c_str(), verifier, threads, o);
            std::printf("%-34s %3s          mean batch %.1f\n", "", "",
                        static_cast<double>(verifier.batched_requests()) /
                            static_cast<double>(std::max<std::uint64_t>(1, verifier.batches())));
        }
        for (int committers : {1, 2}) {
            if (o.verifier == "store") {
                break;
            }
            otpd::BatchVerifier verifier(pool(options), rules, write_audit, tell,
                                         {.committers = committers, .max_batch = 256});
            run_async(verifier, threads, committers, o);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: otpd_verify_bench [--threads T,T,...] [--users N] "
                             "[--seconds S] [--store sqlite|postgresql|both] "
                             "[--verifier store|batch|both]\n");
        return 2;
    }
    otpd_test::TempDir dir;
    std::string error;
    // The audit lines are part of a verify's cost, but not of the output.
    if (!otpd::Output::get().audit_to_file(dir.file("audit.log"), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    otpd::DatabaseOptions sqlite{.path = dir.file("users.db"),
                                 .key_file = dir.file("server.key"),
                                 .timeout = otpd::kDefaultDbTimeout,
                                 .health = nullptr};
    if (!fill(sqlite, o.users)) {
        std::fprintf(stderr, "cannot fill %s\n", sqlite.path.c_str());
        return 1;
    }
    if (o.store != "postgresql") {
        bench_store("SQLite (WAL, synchronous FULL)", sqlite, o);
    }
    if (o.store != "sqlite") {
        std::string why;
        otpd_test::PostgresServer* server = otpd_test::PostgresServer::get(why);
        if (server == nullptr) {
            std::printf("\nPostgreSQL: not run (%s)\n", why.c_str());
        } else {
            otpd::DatabaseOptions pg{.path = server->new_database(),
                                     .key_file = dir.file("server.key"),
                                     .timeout = otpd::kDefaultDbTimeout,
                                     .health = nullptr};
            if (!fill(pg, o.users)) {
                std::fprintf(stderr, "cannot fill the PostgreSQL database\n");
                return 1;
            }
            bench_store("PostgreSQL (Unix socket)", pg, o);
        }
    }
    std::vector<std::string> users;
    for (int i = 0; i < o.users; ++i) {
        users.push_back(user_name(i));
    }
    otpd_bench::print_yardstick(sqlite.path, users);
    return 0;
}

// kestro-otpd under load: N idle peers held open on the registration port while C clients run M
// registrations (each a whole exchange, key agreement included) against a real server, then the
// registrations per second, their p50/p99 latency and the server's CPU time; beside it the
// yardstick, a bare loop of one row read and one HMAC-SHA1 (what a verify cannot do without).
//
//   otpd_load_bench [--idle N] [--registrations M] [--clients C] [--group NAME]
//                   [--verify-clients K] [--pipeline D] [--instances I]
//                   [--store sqlite|postgresql]
//
// --verify-clients runs K clients against the HTTP verify API, spread over I servers on one
// database (the embedded file, or a PostgreSQL server started here in a temporary folder).
// With --pipeline each client keeps D requests in flight on its one connection (a bare-socket
// client), so that what the server does with many requests at once is measured.
#include "otpd_process.h"
#include "peer_crowd.h"
#include "postgres_server.h"
#include "raw_http.h"
#include "token_client.h"
#include "yardstick.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace otpd_test;
using Clock = std::chrono::steady_clock;

struct Options {
    std::size_t idle = 10000;
    std::size_t registrations = 200;
    int clients = 8;
    std::string group = "modp2048";
    int verify_clients = 0;
    int pipeline = 0; // 0: one request at a time with cpp-httplib's client
    int instances = 1;
    std::string store = "sqlite";
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--idle") {
            o.idle = std::strtoul(value.c_str(), nullptr, 10);
        } else if (arg == "--registrations") {
            o.registrations = std::strtoul(value.c_str(), nullptr, 10);
        } else if (arg == "--clients") {
            o.clients = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--group") {
            o.group = value;
        } else if (arg == "--verify-clients") {
            o.verify_clients = std::atoi(value.c_str());
        } else if (arg == "--pipeline") {
            o.pipeline = std::max(0, std::atoi(value.c_str()));
        } else if (arg == "--instances") {
            o.instances = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--store" && (value == "sqlite" || value == "postgresql")) {
            o.store = value;
        } else {
            return false;
        }
    }
    // Each verify client keeps users of its own (see VerifyPlan).
    return o.registrations > 0 && o.registrations >= static_cast<std::size_t>(o.verify_clients);
}

std::string user_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "load%06zu", i);
    return name;
}

std::string code_for(std::size_t i) {
    char code[32];
    std::snprintf(code, sizeof code, "C%09zu", i);
    return code;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Phase {
    std::vector<double> latencies_ms;
    std::size_t failed = 0;
    double wall_s = 0;
    double server_cpu_s = 0;
};

Phase run_registrations(const ServerProcess& server, const Options& o) {
    Phase phase;
    std::mutex lock;
    std::atomic<std::size_t> next{0};
    double cpu_before = cpu_seconds(server.pid());
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c) {
        clients.emplace_back([&] {
            for (std::size_t i = next++; i < o.registrations; i = next++) {
                auto begun = Clock::now();
                auto reg = register_token(server.port(), user_name(i), code_for(i));
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                std::lock_guard<std::mutex> hold(lock);
                if (reg && reg->result() == "PB0000") {
                    phase.latencies_ms.push_back(ms);
                } else {
                    ++phase.failed;
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    phase.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    phase.server_cpu_s = cpu_seconds(server.pid()) - cpu_before;
    return phase;
}

double cpu_of(const std::vector<std::unique_ptr<ServerProcess>>& servers) {
    double total = 0;
    for (const auto& s : servers) {
        total += cpu_seconds(s->pid());
    }
    return total;
}

// What one verify client sends: wrong passcodes for its own users (client c of K has users c,
// c + K, ...), so that no other client adds to their failure counts, and an unlock for a user
// before its failures reach the server's bound. Without the unlocks a fast run would lock every
// user within a second and go on measuring the cheap "locked" answer instead of a verify.
class VerifyPlan {
  public:
    static constexpr int kUnlockEvery = 900; // below serve's --max-failures 1000

    VerifyPlan(const Options& o, std::size_t client)
        : step_(static_cast<std::size_t>(o.verify_clients)) {
        for (std::size_t u = client; u < o.registrations; u += step_) {
            users_.push_back(u);
        }
        sent_.assign(users_.size(), 0);
    }

    struct Request {
        bool unlock = false;
        std::string path;
        std::string body;
    };

    Request next() {
        std::size_t slot = turn_++ % users_.size();
        const std::string user = user_name(users_[slot]);
        if (sent_[slot] >= kUnlockEvery) {
            sent_[slot] = 0;
            return {true, "/v1/unlock", "{\"user\":\"" + user + "\"}"};
        }
        ++sent_[slot];
        return {false, "/v1/verify", "{\"user\":\"" + user + "\",\"passcode\":\"000000\"}"};
    }

  private:
    std::size_t step_;
    std::vector<std::size_t> users_;
    std::vector<int> sent_;
    std::size_t turn_ = 0;
};

struct VerifyTally {
    std::vector<double> latencies_ms; // of the verifies answered "wrong": the whole check done
    std::size_t other = 0;            // verifies answered with another reason
    std::size_t unlocks = 0;
    std::size_t failed = 0;

    void answered(bool unlock, int status, const std::string& body, double ms) {
        if (status != 200) {
            ++failed;
        } else if (unlock) {
            ++unlocks;
        } else if (body.find("\"reason\":\"wrong\"") != std::string::npos) {
            latencies_ms.push_back(ms);
        } else {
            ++other;
        }
    }
};

// One client keeping `o.pipeline` requests in flight on one connection until `stop`: each
// answer read lets the next request go, those of answers read together in one write. Latency
// is from a request's send to its answer.
void pipelined_client(int port, const Options& o, const std::string& token, std::size_t client,
                      Clock::time_point stop, VerifyTally& tally) {
    RawHttp raw(port);
    if (!raw.connected()) {
        ++tally.failed;
        return;
    }
    VerifyPlan plan(o, client);
    struct InFlight {
        Clock::time_point sent;
        bool unlock;
    };
    std::deque<InFlight> sent;
    auto request = [&] {
        VerifyPlan::Request r = plan.next();
        sent.push_back({Clock::now(), r.unlock});
        return http_request("POST", r.path, token, r.body);
    };
    std::string batch;
    for (int d = 0; d < o.pipeline; ++d) {
        batch += request();
    }
    if (!raw.send(batch)) {
        tally.failed += sent.size();
        return;
    }
    while (!sent.empty()) {
        auto answer = raw.read(std::chrono::seconds(10));
        if (!answer) {
            tally.failed += sent.size();
            return;
        }
        // Every answer already in goes with this one, and their successors leave in one
        // write, as a pipelining client sends what it has.
        batch.clear();
        while (answer) {
            InFlight first = sent.front();
            sent.pop_front();
            tally.answered(
                first.unlock, answer->status, answer->body,
                std::chrono::duration<double, std::milli>(Clock::now() - first.sent).count());
            if (Clock::now() < stop) {
                batch += request();
            }
            answer = sent.empty() ? std::nullopt : raw.read(std::chrono::milliseconds(0));
        }
        if (!batch.empty() && !raw.send(batch)) {
            tally.failed += sent.size();
            return;
        }
    }
}

// K clients, each on a kept-alive connection, POST /v1/verify for the registered users for a few
// seconds. A passcode that never matches makes each check try the whole window and write the
// failure count, the dearest case.
Phase run_verifies(const std::vector<std::unique_ptr<ServerProcess>>& servers, const Options& o,
                   const std::string& token, VerifyTally& total) {
    Phase phase;
    std::mutex lock;
    double cpu_before = cpu_of(servers);
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(3);
    std::vector<std::thread> clients;
    for (int c = 0; c < o.verify_clients; ++c) {
        clients.emplace_back([&, c] {
            const ServerProcess& server = *servers[static_cast<std::size_t>(c) % servers.size()];
            VerifyTally mine;
            if (o.pipeline > 0) {
                pipelined_client(server.http_port(), o, token, static_cast<std::size_t>(c), stop,
                                 mine);
            } else {
                httplib::Client client("127.0.0.1", server.http_port());
                // The library's client closes after each request unless told otherwise, and a
                // new connection per verify would be measured instead of the verify.
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                httplib::Headers auth = {{"Authorization", "Bearer " + token}};
                VerifyPlan plan(o, static_cast<std::size_t>(c));
                while (Clock::now() < stop) {
                    VerifyPlan::Request r = plan.next();
                    auto begun = Clock::now();
                    auto res = client.Post(r.path, auth, r.body, "application/json");
                    double ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                    mine.answered(r.unlock, res ? res->status : 0, res ? res->body : "", ms);
                }
            }
            std::lock_guard<std::mutex> hold(lock);
            total.latencies_ms.insert(total.latencies_ms.end(), mine.latencies_ms.begin(),
                                      mine.latencies_ms.end());
            total.other += mine.other;
            total.unlocks += mine.unlocks;
            total.failed += mine.failed;
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    phase.latencies_ms = total.latencies_ms;
    phase.failed = total.failed;
    phase.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    phase.server_cpu_s = cpu_of(servers) - cpu_before;
    return phase;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: otpd_load_bench [--idle N] [--registrations M] [--clients C] "
                             "[--group NAME] [--verify-clients K] [--pipeline D] "
                             "[--instances I] [--store sqlite|postgresql]\n");
        return 2;
    }
    long descriptors = raise_descriptor_limit();
    if (descriptors < static_cast<long>(o.idle + static_cast<std::size_t>(o.clients) + 64)) {
        std::fprintf(stderr,
                     "otpd_load_bench: %zu idle peers need more than the %ld descriptors "
                     "this process may open\n",
                     o.idle, descriptors);
        return 1;
    }
    TempDir dir;
    std::string db = dir.file("users.db");
    std::string log = dir.file("server.log");
    std::vector<std::string> key_args;
    if (o.store == "postgresql") {
        std::string why;
        PostgresServer* pg = PostgresServer::get(why);
        if (pg == nullptr) {
            std::fprintf(stderr, "otpd_load_bench: %s\n", why.c_str());
            return 1;
        }
        db = pg->new_database();
        key_args = {"--key-file", dir.file("server.key")};
    }
    std::printf("enrolling %zu users...\n", o.registrations);
    for (std::size_t i = 0; i < o.registrations; ++i) {
        std::vector<std::string> enroll = {"enroll", "--db", db, user_name(i), code_for(i)};
        enroll.insert(enroll.end(), key_args.begin(), key_args.end());
        CommandResult r = run_otpd(enroll);
        if (r.exit_code != 0) {
            std::fprintf(stderr, "enroll failed: %s\n", r.err.c_str());
            return 1;
        }
    }
    std::string bound = std::to_string(o.idle + static_cast<std::size_t>(o.clients) + 100);
    // Weak groups are allowed for quick runs; every verify is a wrong passcode, so the failure
    // bound is set far above what a run makes, lest users lock and skip the check.
    std::vector<std::string> serve_args = {
        "--db",      db,    "--group",           o.group, "--allow-weak-group",
        "--timeout", "600", "--max-connections", bound,   "--max-failures",
        "1000"};
    // A throwaway token for this run only, in an owner-only file of the temporary directory.
    std::string token = "bench-token-" + std::to_string(Clock::now().time_since_epoch().count());
    if (o.verify_clients > 0) {
        std::string token_file = dir.file("api.token");
        std::ofstream(token_file) << token << "\n";
        chmod(token_file.c_str(), 0600);
        serve_args.insert(serve_args.end(), {"--http-port", "0", "--api-token-file", token_file});
    }
    serve_args.insert(serve_args.end(), key_args.begin(), key_args.end());
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (int i = 0; i < o.instances; ++i) {
        servers.push_back(std::make_unique<ServerProcess>(serve_args, log));
        if (!servers.back()->started()) {
            std::fprintf(stderr, "server did not start:\n%s\n", read_file(log).c_str());
            return 1;
        }
    }
    const ServerProcess& server = *servers.front();

    PeerCrowd crowd;
    auto opening = Clock::now();
    crowd.connect(server.port(), o.idle, std::chrono::seconds(120));
    std::size_t greeted = crowd.wait_greeted(std::chrono::seconds(300));
    double idle_cpu_before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double idle_cpu = cpu_seconds(server.pid()) - idle_cpu_before;
    std::printf("idle peers: %zu connected, %zu greeted in %.2f s; server CPU while they sit: "
                "%.1f%% of a core\n",
                crowd.size(), greeted,
                std::chrono::duration<double>(Clock::now() - opening).count() - 1.0,
                idle_cpu * 100.0);

    Phase phase = run_registrations(server, o);
    std::printf("registrations (%s, %d clients, %zu idle peers open): %zu ok, %zu failed\n",
                o.group.c_str(), o.clients, crowd.still_open(), phase.latencies_ms.size(),
                phase.failed);
    std::printf("  %.1f registrations/s, latency p50 %.1f ms, p99 %.1f ms\n",
                static_cast<double>(phase.latencies_ms.size()) / phase.wall_s,
                percentile(phase.latencies_ms, 0.50), percentile(phase.latencies_ms, 0.99));
    std::printf("  server CPU %.2f s over %.2f s (%.2f ms per registration)\n", phase.server_cpu_s,
                phase.wall_s,
                phase.server_cpu_s * 1000.0 /
                    static_cast<double>(std::max<std::size_t>(1, phase.latencies_ms.size())));

    if (o.verify_clients > 0) {
        VerifyTally tally;
        Phase verifies = run_verifies(servers, o, token, tally);
        std::printf("verifies over HTTP (%s, %d instance(s), %d clients, %d in flight each): %zu "
                    "answered wrong, %zu otherwise, %zu failed (and %zu unlocks between)\n",
                    o.store.c_str(), o.instances, o.verify_clients, std::max(1, o.pipeline),
                    verifies.latencies_ms.size(), tally.other, verifies.failed, tally.unlocks);
        std::printf("  %.0f verifies/s, latency p50 %.2f ms, p99 %.2f ms\n",
                    static_cast<double>(verifies.latencies_ms.size()) / verifies.wall_s,
                    percentile(verifies.latencies_ms, 0.50),
                    percentile(verifies.latencies_ms, 0.99));
        std::printf("  server CPU %.2f s over %.2f s (%.0f verifies per server CPU second)\n",
                    verifies.server_cpu_s, verifies.wall_s,
                    static_cast<double>(verifies.latencies_ms.size()) /
                        std::max(0.001, verifies.server_cpu_s));
        if (tally.other > 0 || verifies.failed > 0) {
            phase.failed += tally.other + verifies.failed;
        }
    }
    crowd.close_all();
    if (o.store == "sqlite") {
        std::vector<std::string> users;
        for (std::size_t i = 0; i < o.registrations; ++i) {
            users.push_back(user_name(i));
        }
        otpd_bench::print_yardstick(db, users);
    }
    return phase.failed == 0 ? 0 : 1;
}

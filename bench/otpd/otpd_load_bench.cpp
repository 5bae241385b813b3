// kestro-otpd under load: N idle peers held open on the registration port while C clients run M
// registrations (each a whole exchange, key agreement included) against a real server, then the
// registrations per second, their p50/p99 latency and the server's CPU time; beside it the
// yardstick, a bare loop of one row read and one HMAC-SHA1 (what a verify cannot do without).
//
//   otpd_load_bench [--idle N] [--registrations M] [--clients C] [--group NAME]
//                   [--verify-clients K] [--pipeline D] [--instances I]
//                   [--store sqlite|postgresql] [--churn SECONDS] [--honest H] [--tls]
//                   [--api-idle A] [--radius] [--verify-seconds S]
//
// The idle peers come from many addresses (127.1.x.y, 16 each), as a crowd that size must since
// the server bounds what one address holds open; each registering client has an address of its
// own (127.2.0.x), and the honest registrations come from 127.0.0.1. With the idle peers open,
// H honest registrations one after another, by the OpenSSL token side and (when the build has
// it) the real token, give their median. --churn runs 4 threads that connect and reset at once,
// from many addresses, for that many seconds, with H honest registrations spread over it, and
// prints the server's CPU meanwhile, then as long again with peers that take their parameter
// block (a key pair each) before they leave. Last, H honest registrations over IPv6 (::1) to a
// second server listening there (the token side's configuration is IPv4 only, so the OpenSSL one).
//
// --verify-clients runs K clients against the HTTP verify API, spread over I servers on one
// database (the embedded file, or a PostgreSQL server started here in a temporary folder).
// With --pipeline each client keeps D requests in flight on its one connection (a bare-socket
// client), so that what the server does with many requests at once is measured; with --tls the
// API speaks TLS (a certificate made for the run) and so do those clients. Each verify run lasts
// --verify-seconds (3 by default); a longer one shows what the store does only now and then.
//
// --radius (with --verify-clients) gives each server a RADIUS port too and, after the HTTP
// phase, runs K RADIUS clients for as long against it, one Access-Request (PAP, the same wrong
// passcode, Message-Authenticator) at a time each on a UDP socket of its own, the users unlocked
// over the API at the same cadence: the two doors' figures from one run, on one verifier.
// After each door's run at full speed, the same clients run again paced at half the rate it
// measured, each sending at its own even interval, for the p99 a door has with headroom left
// (the HTTP door only with cpp-httplib's client, not with --pipeline).
//
// --api-idle opens A connections to the API port of a server of its own (plain HTTP, the
// default --timeout) from addresses spread over 127.1.0.0/16 that never send a byte, then times
// verifies of an honest client on fresh connections beside them, and counts how many of the
// idle ones the server has closed once the request deadline has passed.
#include "otpd_process.h"
#include "peer_crowd.h"
#include "postgres_server.h"
#include "protocol/radius_packet.h"
#include "radius_udp.h"
#include "raw_http.h"
#include "real_token.h"
#include "test_certificate.h"
#include "token_client.h"
#include "yardstick.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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
    int churn_seconds = 0;
    int honest = 5;
    bool tls = false;
    std::size_t api_idle = 0;
    bool radius = false;
    int verify_seconds = 3;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tls") {
            o.tls = true;
            continue;
        }
        if (arg == "--radius") {
            o.radius = true;
            continue;
        }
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
        } else if (arg == "--churn") {
            o.churn_seconds = std::max(0, std::atoi(value.c_str()));
        } else if (arg == "--honest") {
            o.honest = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--store" && (value == "sqlite" || value == "postgresql")) {
            o.store = value;
        } else if (arg == "--verify-seconds") {
            o.verify_seconds = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--api-idle") {
            o.api_idle = std::strtoul(value.c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    // Each verify client keeps users of its own (see VerifyPlan); TLS clients pipeline.
    return o.registrations > 0 && o.registrations >= static_cast<std::size_t>(o.verify_clients) &&
           (!o.tls || o.pipeline > 0);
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
        clients.emplace_back([&, c] {
            // An address per client: the server's per-address rate is for one host, not a
            // benchmark's worth of them.
            const std::string source = "127.2.0." + std::to_string(c + 1);
            for (std::size_t i = next++; i < o.registrations; i = next++) {
                auto begun = Clock::now();
                auto reg =
                    register_token(server.port(), user_name(i), code_for(i), "127.0.0.1", source);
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

double ms_since(Clock::time_point begun) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

std::string honest_user(int i) {
    return "honest" + std::to_string(i);
}

// One honest registration by the OpenSSL token side from 127.0.0.1 (`address` is the server's):
// its time in ms, or a negative value when it did not register.
double honest_registration(int port, int i, const std::string& address = "127.0.0.1") {
    auto begun = Clock::now();
    auto reg = register_token(port, honest_user(i), code_for(static_cast<std::size_t>(i)), address);
    return reg && reg->result() == "PB0000" ? ms_since(begun) : -1;
}

// "p50 X ms (of N; F failed)"
void print_median(const char* what, const std::vector<double>& ms) {
    std::vector<double> ok;
    for (double v : ms) {
        if (v >= 0) {
            ok.push_back(v);
        }
    }
    std::printf("  %s: median %.1f ms, worst %.1f ms (%zu of %zu registered)\n", what,
                percentile(ok, 0.5), ok.empty() ? 0.0 : *std::max_element(ok.begin(), ok.end()),
                ok.size(), ms.size());
}

#if defined(KESTRO_PROGRAM) && defined(KESTRO_AGENT_LIBRARY)
// Registrations by the kestro program with the agent, each user once, one after another.
std::vector<double> real_token_registrations(int port, int count) {
    std::vector<double> ms;
    TempDir token_dir;
    RealToken token(token_dir, port);
    if (token.run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY) != 0) {
        return ms;
    }
    for (int i = 0; i < count; ++i) {
        auto begun = Clock::now();
        int rc = token.run("register --id real" + std::to_string(i) + " --auth-code -",
                           code_for(static_cast<std::size_t>(i)) + "\n");
        ms.push_back(rc == 0 ? ms_since(begun) : -1);
    }
    return ms;
}
#endif

// Connect and reset at once, as fast as `threads` threads can, from 127.3.x.y (each thread its
// own 256 addresses in turn), until `stop`. Returns the connections made.
std::size_t churn(int port, int threads, std::atomic<bool>& stop) {
    std::atomic<std::size_t> made{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (unsigned n = 0; !stop; ++n) {
                std::string source = "127.3." + std::to_string(t) + "." + std::to_string(n % 256);
                int fd = connect_to("127.0.0.1", port, source);
                if (fd < 0) {
                    continue;
                }
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(fd);
                ++made;
            }
        });
    }
    for (auto& t : running) {
        t.join();
    }
    return made;
}

// Connect, take the parameter block (a key pair made for us) and leave, as fast as `threads`
// threads can, each from its own 16 addresses (127.4.t.x) in turn, until `stop`: the costliest
// thing a peer can make the server do before it proves anything. Returns the blocks taken.
std::size_t greeting_churn(int port, int threads, std::atomic<bool>& stop) {
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (unsigned n = 0; !stop; ++n) {
                std::string source = "127.4." + std::to_string(t) + "." + std::to_string(n % 16);
                TokenConnection conn(port, "127.0.0.1", source);
                if (conn.connected() && conn.read_frame(5000)) {
                    ++taken;
                }
            }
        });
    }
    for (auto& t : running) {
        t.join();
    }
    return taken;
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

    void add(const VerifyTally& other_tally) {
        latencies_ms.insert(latencies_ms.end(), other_tally.latencies_ms.begin(),
                            other_tally.latencies_ms.end());
        other += other_tally.other;
        unlocks += other_tally.unlocks;
        failed += other_tally.failed;
    }

    // The phase these answers make, from `start` until now, with the servers' CPU over it.
    Phase phase(Clock::time_point start, double server_cpu_s) const {
        Phase phase;
        phase.latencies_ms = latencies_ms;
        phase.failed = failed;
        phase.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
        phase.server_cpu_s = server_cpu_s;
        return phase;
    }
};

// One client keeping `o.pipeline` requests in flight on one connection until `stop`: each
// answer read lets the next request go, those of answers read together in one write. Latency
// is from a request's send to its answer.
void pipelined_client(int port, const Options& o, const std::string& token, std::size_t client,
                      Clock::time_point stop, VerifyTally& tally, const std::string& ca) {
    RawHttp raw = ca.empty() ? RawHttp(port) : RawHttp(port, ca);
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

// Sends paced at `rate` requests a second over all `clients` (0: each as soon as its answer is
// in): client `c` sends at its own even interval, staggered from the others', and at once when
// it has fallen behind.
class Pace {
  public:
    Pace(double rate, int clients, int c, Clock::time_point start) {
        if (rate > 0) {
            interval_ = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(clients / rate));
            next_ = start + interval_ * c / clients;
        }
    }
    void wait() {
        if (interval_ == Clock::duration::zero()) {
            return;
        }
        std::this_thread::sleep_until(next_);
        next_ += interval_;
    }

  private:
    Clock::duration interval_ = Clock::duration::zero();
    Clock::time_point next_;
};

// K clients, each on a kept-alive connection, POST /v1/verify for the registered users for a few
// seconds (paced at `rate` in all, when given). A passcode that never matches makes each check
// try the whole window and write the failure count, the dearest case.
Phase run_verifies(const std::vector<std::unique_ptr<ServerProcess>>& servers, const Options& o,
                   const std::string& token, VerifyTally& total, const std::string& ca,
                   double rate = 0) {
    std::mutex lock;
    double cpu_before = cpu_of(servers);
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(o.verify_seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < o.verify_clients; ++c) {
        clients.emplace_back([&, c] {
            const ServerProcess& server = *servers[static_cast<std::size_t>(c) % servers.size()];
            VerifyTally mine;
            if (o.pipeline > 0) {
                pipelined_client(server.http_port(), o, token, static_cast<std::size_t>(c), stop,
                                 mine, ca);
            } else {
                httplib::Client client("127.0.0.1", server.http_port());
                // The library's client closes after each request unless told otherwise, and a
                // new connection per verify would be measured instead of the verify.
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                httplib::Headers auth = {{"Authorization", "Bearer " + token}};
                VerifyPlan plan(o, static_cast<std::size_t>(c));
                Pace pace(rate, o.verify_clients, c, start);
                while (Clock::now() < stop) {
                    VerifyPlan::Request r = plan.next();
                    if (!r.unlock) {
                        pace.wait();
                    }
                    auto begun = Clock::now();
                    auto res = client.Post(r.path, auth, r.body, "application/json");
                    double ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                    mine.answered(r.unlock, res ? res->status : 0, res ? res->body : "", ms);
                }
            }
            std::lock_guard<std::mutex> hold(lock);
            total.add(mine);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    return total.phase(start, cpu_of(servers) - cpu_before);
}

// K RADIUS clients, as run_verifies's: each its own UDP socket, one Access-Request at a time
// (paced at `rate` in all, when given); the unlocks the plan asks for go over the HTTP API,
// outside the figures.
Phase run_radius_verifies(const std::vector<std::unique_ptr<ServerProcess>>& servers,
                          const Options& o, const std::string& token, const std::string& secret,
                          VerifyTally& total, double rate = 0) {
    namespace radius = otpd::radius;
    std::mutex lock;
    double cpu_before = cpu_of(servers);
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(o.verify_seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < o.verify_clients; ++c) {
        clients.emplace_back([&, c] {
            const ServerProcess& server = *servers[static_cast<std::size_t>(c) % servers.size()];
            VerifyTally mine;
            RadiusUdp udp(server.radius_port());
            httplib::Client api("127.0.0.1", server.http_port());
            api.set_keep_alive(true);
            httplib::Headers auth = {{"Authorization", "Bearer " + token}};
            VerifyPlan plan(o, static_cast<std::size_t>(c));
            std::uint8_t id = 0;
            radius::Authenticator authenticator{};
            std::uint64_t serial = static_cast<std::uint64_t>(c) << 40;
            Pace pace(rate, o.verify_clients, c, start);
            while (Clock::now() < stop) {
                VerifyPlan::Request r = plan.next();
                if (!r.unlock) {
                    pace.wait();
                }
                if (r.unlock) {
                    auto res = api.Post(r.path, auth, r.body, "application/json");
                    mine.answered(true, res ? res->status : 0, "", 0);
                    continue;
                }
                // The user from the plan's body, the request unique by its authenticator.
                auto name_at = r.body.find("\"user\":\"") + 8;
                std::string user = r.body.substr(name_at, r.body.find('"', name_at) - name_at);
                ++serial;
                std::memcpy(authenticator.data(), &serial, sizeof serial);
                std::string request =
                    radius::request(radius::Code::access_request, ++id, authenticator,
                                    {{static_cast<std::uint8_t>(radius::Attr::user_name), user},
                                     {static_cast<std::uint8_t>(radius::Attr::user_password),
                                      radius::hide_password("000000", secret, authenticator)}},
                                    secret, true);
                auto begun = Clock::now();
                auto reply = udp.ask(request, 2000);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                // A Reject saying "wrong" is what the HTTP phase counts as answered.
                bool wrong = reply && reply->size() > 20 && (*reply)[0] == 3 &&
                             reply->find("wrong") != std::string::npos;
                mine.answered(false, reply ? 200 : 0,
                              wrong ? "\"reason\":\"wrong\"" : std::string(), ms);
            }
            std::lock_guard<std::mutex> hold(lock);
            total.add(mine);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    return total.phase(start, cpu_of(servers) - cpu_before);
}

// `count` connections to 127.0.0.1:port that never send a byte, ten from each source address
// of 127.1.0.0/16, as many attackers would hold them; the descriptors, or fewer when the rest
// could not connect within `limit`.
std::vector<int> open_silent(int port, std::size_t count, std::chrono::seconds limit) {
    std::vector<int> fds;
    auto deadline = Clock::now() + limit;
    for (std::size_t i = 0; i < count && Clock::now() < deadline; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        std::size_t source = i / 10;
        from.sin_addr.s_addr =
            htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>((source / 250) << 8) |
                  static_cast<std::uint32_t>(source % 250 + 1));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            // The backlog is full for a moment; the server takes them as it accepts.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

// Of `fds`, those the server has not closed.
std::size_t still_open(const std::vector<int>& fds) {
    std::size_t open = 0;
    for (int fd : fds) {
        char byte;
        ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        open += n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return open;
}

// One honest verify on a fresh connection: from connect to the whole answer, in ms; -1 when it
// was not answered 200.
double honest_verify(int port, const std::string& token, const std::string& user) {
    auto begun = Clock::now();
    RawHttp raw(port);
    if (!raw.connected() ||
        !raw.send(http_request("POST", "/v1/verify", token,
                               "{\"user\":\"" + user + "\",\"passcode\":\"000000\"}"))) {
        return -1;
    }
    auto answer = raw.read(std::chrono::seconds(30));
    if (!answer || answer->status != 200) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

// A server of its own with the default deadlines, `o.api_idle` silent connections on its API
// port, honest verifies beside them, and the silent ones counted after the deadline.
bool run_api_idle(const Options& o, const std::vector<std::string>& base_args,
                  const std::string& log) {
    std::vector<std::string> args = base_args;
    // The bench's own --timeout (for its idle registration peers) gives way to the default.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--timeout") {
            args.erase(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    ServerProcess server(args, log);
    if (!server.started() || server.http_port() == 0) {
        std::fprintf(stderr, "server did not start:\n%s\n", read_file(log).c_str());
        return false;
    }
    const std::string token =
        read_file(args[std::find(args.begin(), args.end(), "--api-token-file") - args.begin() + 1]);
    const std::string bare = token.substr(0, token.find('\n'));
    auto opening = Clock::now();
    std::vector<int> silent = open_silent(server.http_port(), o.api_idle, std::chrono::seconds(60));
    double opened_s = std::chrono::duration<double>(Clock::now() - opening).count();
    double cpu_before = cpu_seconds(server.pid());
    std::vector<double> honest;
    std::size_t failed = 0;
    for (int i = 0; i < 21; ++i) {
        double ms = honest_verify(server.http_port(), bare, user_name(static_cast<std::size_t>(i)));
        if (ms < 0) {
            ++failed;
        } else {
            honest.push_back(ms);
        }
    }
    double honest_cpu = cpu_seconds(server.pid()) - cpu_before;
    std::size_t open_now = still_open(silent);
    std::printf("API port: %zu silent unauthenticated connections opened in %.2f s, %zu open "
                "while 21 honest verifies ran (fresh connection each): %zu answered, %zu failed, "
                "median %.2f ms, max %.2f ms; server CPU %.2f s\n",
                silent.size(), opened_s, open_now, honest.size(), failed, percentile(honest, 0.50),
                honest.empty() ? 0.0 : *std::max_element(honest.begin(), honest.end()), honest_cpu);
    // The deadline runs from each one's accept; past it and a sweep, all should be gone.
    auto since = std::chrono::duration<double>(Clock::now() - opening).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(
        static_cast<long>(std::max(0.0, 10.0 + opened_s + 1.0 - since) * 1000)));
    std::size_t left = still_open(silent);
    std::printf("  %.1f s after the first was opened: %zu of %zu closed by the server (deadline "
                "10 s from each accept)\n",
                std::chrono::duration<double>(Clock::now() - opening).count(), silent.size() - left,
                silent.size());
    for (int fd : silent) {
        close(fd);
    }
    return failed == 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: otpd_load_bench [--idle N] [--registrations M] [--clients C] "
                             "[--group NAME] [--verify-clients K] [--pipeline D] "
                             "[--instances I] [--store sqlite|postgresql] [--churn SECONDS] "
                             "[--honest H] [--tls] [--api-idle A] [--radius] [--verify-seconds S] "
                             "(--tls needs --pipeline, --radius --verify-clients)\n");
        return 2;
    }
    long descriptors = raise_descriptor_limit();
    if (descriptors < static_cast<long>(std::max(o.idle, o.api_idle) +
                                        static_cast<std::size_t>(o.clients) + 64)) {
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
    // Users for the honest registrations (each phase its own) and the real token's.
    const int honest_users = 4 * o.honest;
    for (int i = 0; i < honest_users; ++i) {
        for (const std::string& user : {honest_user(i), "real" + std::to_string(i)}) {
            std::vector<std::string> enroll = {"enroll", "--db", db, user,
                                               code_for(static_cast<std::size_t>(i))};
            enroll.insert(enroll.end(), key_args.begin(), key_args.end());
            if (run_otpd(enroll).exit_code != 0) {
                std::fprintf(stderr, "enroll failed for %s\n", user.c_str());
                return 1;
            }
        }
    }
    std::string bound =
        std::to_string(std::max(o.idle, o.api_idle) + static_cast<std::size_t>(o.clients) + 100);
    // Weak groups are allowed for quick runs; every verify is a wrong passcode, so the failure
    // bound is set far above what a run makes, lest users lock and skip the check.
    std::vector<std::string> serve_args = {
        "--db",      db,    "--group",           o.group, "--allow-weak-group",
        "--timeout", "600", "--max-connections", bound,   "--max-failures",
        "1000"};
    // A throwaway token for this run only, in an owner-only file of the temporary directory.
    std::string token = "bench-token-" + std::to_string(Clock::now().time_since_epoch().count());
    std::vector<std::string> plain_args = serve_args;
    std::string ca;
    const std::string radius_secret = "bench-radius-" + token;
    if (o.verify_clients > 0 || o.api_idle > 0) {
        std::string token_file = dir.file("api.token");
        std::ofstream(token_file) << token << "\n";
        chmod(token_file.c_str(), 0600);
        serve_args.insert(serve_args.end(), {"--http-port", "0", "--api-token-file", token_file});
        if (o.radius) {
            std::string clients = dir.file("radius.clients");
            std::ofstream(clients) << "127.0.0.1 " << radius_secret << " name=bench\n";
            chmod(clients.c_str(), 0600);
            serve_args.insert(serve_args.end(),
                              {"--radius-port", "0", "--radius-clients", clients});
        }
        plain_args = serve_args;
        if (o.tls) {
            ca = dir.file("api.crt");
            if (!make_certificate(ca, dir.file("api.key"), "bench", -60, 86400)) {
                std::fprintf(stderr, "otpd_load_bench: cannot make a certificate\n");
                return 1;
            }
            serve_args.insert(serve_args.end(),
                              {"--tls-cert", ca, "--tls-key", dir.file("api.key")});
        }
    }
    serve_args.insert(serve_args.end(), key_args.begin(), key_args.end());
    plain_args.insert(plain_args.end(), key_args.begin(), key_args.end());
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
    crowd.spread_sources(16);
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

    {
        std::vector<double> honest;
        for (int i = 0; i < o.honest; ++i) {
            honest.push_back(honest_registration(server.port(), i));
        }
        std::printf("honest registrations with %zu idle peers open (%s):\n", crowd.still_open(),
                    o.group.c_str());
        print_median("OpenSSL token side, one after another", honest);
#if defined(KESTRO_PROGRAM) && defined(KESTRO_AGENT_LIBRARY)
        print_median("real token (kestro + agent), one after another",
                     real_token_registrations(server.port(), o.honest));
#endif
    }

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
        Phase verifies = run_verifies(servers, o, token, tally, ca);
        std::printf("verifies over %s (%s, %d instance(s), %d clients, %d in flight each): %zu "
                    "answered wrong, %zu otherwise, %zu failed (and %zu unlocks between)\n",
                    o.tls ? "HTTPS" : "HTTP", o.store.c_str(), o.instances, o.verify_clients,
                    std::max(1, o.pipeline), verifies.latencies_ms.size(), tally.other,
                    verifies.failed, tally.unlocks);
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
        // Every user unlocked: a run leaves each up to a plan's cadence of failures, and the
        // next run's own cadence would take some over the lock.
        auto unlock_all = [&] {
            httplib::Client api("127.0.0.1", servers.front()->http_port());
            for (std::size_t u = 0; u < o.registrations; ++u) {
                api.Post("/v1/unlock", {{"Authorization", "Bearer " + token}},
                         "{\"user\":\"" + user_name(u) + "\"}", "application/json");
            }
        };
        // The same clients again at half the rate just measured: the latency with headroom.
        auto half_rate = [&](const char* what, const Phase& full, auto run) {
            const double rate = static_cast<double>(full.latencies_ms.size()) / full.wall_s / 2;
            unlock_all();
            VerifyTally paced_tally;
            Phase paced = run(paced_tally, rate);
            std::printf("  at half that, %.0f %s/s asked (%.0f answered/s, %zu otherwise, %zu "
                        "unanswered): latency p50 %.2f ms, p99 %.2f ms\n",
                        rate, what, static_cast<double>(paced.latencies_ms.size()) / paced.wall_s,
                        paced_tally.other, paced.failed, percentile(paced.latencies_ms, 0.50),
                        percentile(paced.latencies_ms, 0.99));
            phase.failed += paced_tally.other + paced.failed;
        };
        if (o.pipeline == 0) {
            half_rate("verifies", verifies, [&](VerifyTally& t, double rate) {
                return run_verifies(servers, o, token, t, ca, rate);
            });
        }
        if (o.radius) {
            unlock_all();
            VerifyTally radius_tally;
            Phase radius = run_radius_verifies(servers, o, token, radius_secret, radius_tally);
            std::printf("verifies over RADIUS (%s, %d instance(s), %d clients, one in flight "
                        "each): %zu answered wrong, %zu otherwise, %zu unanswered\n",
                        o.store.c_str(), o.instances, o.verify_clients, radius.latencies_ms.size(),
                        radius_tally.other, radius.failed);
            std::printf("  %.0f Access-Requests/s, latency p50 %.2f ms, p99 %.2f ms\n",
                        static_cast<double>(radius.latencies_ms.size()) / radius.wall_s,
                        percentile(radius.latencies_ms, 0.50),
                        percentile(radius.latencies_ms, 0.99));
            std::printf("  server CPU %.2f s over %.2f s (%.0f Access-Requests per server CPU "
                        "second; HTTP above: %.0f)\n",
                        radius.server_cpu_s, radius.wall_s,
                        static_cast<double>(radius.latencies_ms.size()) /
                            std::max(0.001, radius.server_cpu_s),
                        static_cast<double>(verifies.latencies_ms.size()) /
                            std::max(0.001, verifies.server_cpu_s));
            phase.failed += radius_tally.other + radius.failed;
            half_rate("Access-Requests", radius, [&](VerifyTally& t, double rate) {
                return run_radius_verifies(servers, o, token, radius_secret, t, rate);
            });
        }
    }
    crowd.close_all();

    if (o.churn_seconds > 0) {
        constexpr int kChurnThreads = 4;
        std::atomic<bool> stop{false};
        std::size_t made = 0;
        double cpu_before = cpu_seconds(server.pid());
        auto begun = Clock::now();
        std::thread attack([&] { made = churn(server.port(), kChurnThreads, stop); });
        std::vector<double> honest;
        const auto spacing = std::chrono::milliseconds(1000 * o.churn_seconds / (o.honest + 1));
        for (int i = 0; i < o.honest; ++i) {
            std::this_thread::sleep_for(spacing);
            honest.push_back(honest_registration(server.port(), o.honest + i));
        }
        std::this_thread::sleep_until(begun + std::chrono::seconds(o.churn_seconds));
        stop = true;
        attack.join();
        double wall = std::chrono::duration<double>(Clock::now() - begun).count();
        double cpu = cpu_seconds(server.pid()) - cpu_before;
        std::printf("connect+reset churn from %d threads for %.1f s: %zu connections (%.0f/s); "
                    "server CPU %.2f s (%.0f%% of a core)\n",
                    kChurnThreads, wall, made, static_cast<double>(made) / wall, cpu,
                    100.0 * cpu / wall);
        print_median("honest registrations during it", honest);

        // The same, but each peer takes its parameter block before it leaves.
        stop = false;
        cpu_before = cpu_seconds(server.pid());
        begun = Clock::now();
        std::thread greedy([&] { made = greeting_churn(server.port(), kChurnThreads, stop); });
        honest.clear();
        for (int i = 0; i < o.honest; ++i) {
            std::this_thread::sleep_for(spacing);
            honest.push_back(honest_registration(server.port(), 3 * o.honest + i));
        }
        std::this_thread::sleep_until(begun + std::chrono::seconds(o.churn_seconds));
        stop = true;
        greedy.join();
        wall = std::chrono::duration<double>(Clock::now() - begun).count();
        cpu = cpu_seconds(server.pid()) - cpu_before;
        std::printf("connect, take the parameter block, leave, from %d threads (64 addresses) "
                    "for %.1f s: %zu key pairs handed out (%.0f/s); server CPU %.2f s (%.0f%% "
                    "of a core)\n",
                    kChurnThreads, wall, made, static_cast<double>(made) / wall, cpu,
                    100.0 * cpu / wall);
        print_median("honest registrations during it", honest);
    }

    {
        std::vector<std::string> v6_args = serve_args;
        v6_args.insert(v6_args.end(), {"--listen", "::1"});
        ServerProcess v6(v6_args, dir.file("server6.log"));
        if (!v6.started() || v6.port() == 0) {
            std::printf("IPv6: no server on ::1 (%s)\n", v6.listening_line().c_str());
        } else {
            std::vector<double> honest;
            for (int i = 0; i < o.honest; ++i) {
                honest.push_back(honest_registration(v6.port(), 2 * o.honest + i, "::1"));
            }
            std::printf("IPv6 (%s):\n", v6.listening_line().c_str());
            print_median("registrations over ::1, one after another", honest);
        }
    }

    if (o.api_idle > 0 && !run_api_idle(o, plain_args, dir.file("api-idle.log"))) {
        ++phase.failed;
    }
    if (o.store == "sqlite") {
        std::vector<std::string> users;
        for (std::size_t i = 0; i < o.registrations; ++i) {
            users.push_back(user_name(i));
        }
        otpd_bench::print_yardstick(db, users);
    }
    return phase.failed == 0 ? 0 : 1;
}

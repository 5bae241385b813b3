#include "service/server.h"

#include "api/api_token.h"
#include "api/http_api.h"
#include "cli/args.h"
#include "cli/output.h"
#include "service/log_fold.h"
#include "service/systemd_notify.h"
#include "transport/radius_clients.h"
#include "transport/radius_listener.h"
#include "transport/radsec_listener.h"
#include "transport/registration_listener.h"
#include "transport/server_stats.h"
#include "transport/tls_context.h"
#include "verify/batch_verifier.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace otpd {

namespace {

// Descriptors beside the peers: the loop's own, the database files, the log.
constexpr rlim_t kSpareDescriptors = 64;

// The usual soft limit (1024) is far below the default bound on connections; take what the hard
// limit allows. Running out anyway is handled by pausing accepts, never by failing.
void raise_descriptor_limit(int max_connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t wanted = static_cast<rlim_t>(max_connections) + kSpareDescriptors;
    if (limit.rlim_max != RLIM_INFINITY) {
        wanted = std::min(wanted, limit.rlim_max);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int worker_count(int asked) {
    if (asked > 0) {
        return asked;
    }
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(kMaxDefaultWorkers)));
}

// The one folding log of the process, written under its lock so that its lines keep their
// order.
class FoldedLog {
  public:
    void add(Severity severity, const std::string& message) {
        std::lock_guard lock(mutex_);
        write(fold_.add(severity, message, LogFold::Clock::now()));
    }
    void due() {
        std::lock_guard lock(mutex_);
        write(fold_.due(LogFold::Clock::now()));
    }
    void drain() {
        std::lock_guard lock(mutex_);
        write(fold_.drain(LogFold::Clock::now()));
    }

  private:
    static void write(const std::vector<LogFold::Line>& lines) {
        for (const auto& line : lines) {
            Output::get().note(std::string(name_of(line.severity)) + ": " + line.text,
                               syslog_priority(line.severity));
        }
    }

    std::mutex mutex_;
    LogFold fold_{kLogFoldDefaults};
};

FoldedLog& folded_log() {
    static FoldedLog log;
    return log;
}

// Once a second, and at least twice a watchdog interval: the folded lines that are due, and
// the watchdog's ping, which so says that the registration loop still turns; every
// kAuditPruneEvery, the audit table's retention bound.
class Housekeeping {
  public:
    Housekeeping(boost::asio::io_context& loop, SystemdNotify& notify, Log log, AuditTable& audit)
        : timer_(loop), notify_(notify), log_(std::move(log)), audit_(audit) {
        period_ = std::chrono::seconds(1);
        if (auto interval = notify_.watchdog_interval()) {
            period_ = std::min<std::chrono::steady_clock::duration>(period_, *interval);
            next_ping_ = std::chrono::steady_clock::now();
        }
    }

    void start() { tick(); }
    // A tick already due when stop() comes is not cancelled by the timer's cancel(): it runs
    // with no error and would arm the timer again, keeping the loop (and the process) alive.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

  private:
    void tick() {
        folded_log().due();
        if (auto now = std::chrono::steady_clock::now(); now >= next_prune_) {
            audit_.prune();
            next_prune_ = now + kAuditPruneEvery;
        }
        if (next_ping_ && std::chrono::steady_clock::now() >= *next_ping_) {
            tell("WATCHDOG=1");
            *next_ping_ += *notify_.watchdog_interval();
        }
        timer_.expires_after(period_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec && !stopped_) {
                tick();
            }
        });
    }

    void tell(const std::string& state) {
        std::string error;
        if (!notify_.send(state, error)) {
            log_(Severity::warning, error);
        }
    }

    boost::asio::steady_timer timer_;
    SystemdNotify& notify_;
    Log log_;
    std::chrono::steady_clock::duration period_;
    std::optional<std::chrono::steady_clock::time_point> next_ping_;
    AuditTable& audit_;
    // The table prunes once as it starts.
    std::chrono::steady_clock::time_point next_prune_ =
        std::chrono::steady_clock::now() + kAuditPruneEvery;
    bool stopped_ = false;
};

// The RADIUS clients file, with a warning for each client whose requests may go unsigned.
std::shared_ptr<const RadiusClients> load_radius_clients(const ServeConfig& serve, const Log& log,
                                                         std::string& error) {
    auto clients =
        RadiusClients::load(serve.radius_clients_file, serve.radius_allow_short_secret, error);
    if (!clients) {
        return nullptr;
    }
    for (const RadiusClient& client : clients->clients()) {
        if (!client.require_message_authenticator) {
            log(Severity::warning,
                "RADIUS client " + client.name +
                    " may send requests without a Message-Authenticator: its answers can be "
                    "forged (BlastRADIUS, CVE-2024-3596); give it one when its gear allows");
        }
    }
    return std::make_shared<const RadiusClients>(std::move(*clients));
}

} // namespace

Log output_log() {
    return
        [](Severity severity, const std::string& message) { folded_log().add(severity, message); };
}

AuditSink output_audit() {
    return [](const std::string& lines) { return Output::get().audit(lines); };
}

int run_server(const ServeConfig& serve) {
    Output& out = Output::get();
    std::string error;
    std::optional<ApiToken> token;
    if (serve.http) {
        token = ApiToken::load(serve.token_file, error);
        if (!token) {
            out.error(error);
            return out.finish(kExitRefused);
        }
    }
    std::shared_ptr<const RadiusClients> radius_clients;
    if (!serve.radius_clients_file.empty()) {
        radius_clients = load_radius_clients(serve, output_log(), error);
        if (!radius_clients) {
            out.error(error);
            return out.finish(kExitRefused);
        }
    }
    // RadSec's context is the API's certificate with the clients' CA to check them by.
    auto radsec_context = [&](std::string& why) {
        return load_client_checking_context(serve.api.tls, serve.radsec_ca_file, why);
    };
    std::shared_ptr<boost::asio::ssl::context> radsec_tls;
    if (serve.radsec && !(radsec_tls = radsec_context(error))) {
        out.error(error);
        return out.finish(kExitRefused);
    }

    // Signals arrive through a descriptor the loop watches, and every worker thread inherits the
    // blocked mask, so no handler ever interrupts a worker.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // SIGHUP re-reads the TLS certificate and key (the API's and RadSec's) and the RADIUS clients
    // file; without any of them it is left as it was.
    const bool reload_on_hup = (serve.http && serve.api.tls.on()) || serve.radius || serve.radsec;
    if (reload_on_hup) {
        sigaddset(&stop_signals, SIGHUP);
    }
    if (int e = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); e != 0) {
        out.error(std::string("cannot block SIGTERM and SIGINT: ") + std::strerror(e));
        return out.finish(kExitRefused);
    }
    std::signal(SIGPIPE, SIG_IGN);
    int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        out.error(std::string("signalfd: ") + std::strerror(errno));
        return out.finish(kExitRefused);
    }
    // The HTTP API has its own bound.
    raise_descriptor_limit(serve.registration_limits.max_connections +
                           (serve.http ? serve.api.server.max_connections : 0) +
                           (serve.radsec ? serve.radsec_limits.max_connections : 0));

    boost::asio::io_context loop(1);
    boost::asio::posix::stream_descriptor signals(loop, signal_fd);
    ServerStats stats;
    const Log log = output_log();
    SystemdNotify notify = SystemdNotify::from_environment();
    // Each audit line written is also kept in the database, for the API to query.
    AuditTable audit_table(serve.registration.databases, serve.audit_table, log);
    const AuditSink audit = audit_table.beside(output_audit());
    Housekeeping housekeeping(loop, notify, log, audit_table);

    const int worker_threads = worker_count(serve.workers);
    boost::asio::thread_pool workers(static_cast<std::size_t>(worker_threads));
    RegistrationListener::Limits registration_limits = serve.registration_limits;
    if (registration_limits.key_budget == 0) {
        registration_limits.key_budget = (worker_threads + 1) / 2;
    }
    int exit_code = kExitOk;
    {
        RegistrationListener registrations(loop, workers, serve.registration, registration_limits,
                                           stats, output_log(), audit);
        // Known once the port is bound, which is before the API answers anything.
        auto registration_port = std::make_shared<std::atomic<int>>(0);
        // The API's verifies share their commits: whatever arrives while one batch is written
        // is decided and written together next.
        std::unique_ptr<ReadinessProbe> readiness;
        std::unique_ptr<BatchVerifier> verifier;
        std::unique_ptr<HttpApi> api;
        std::unique_ptr<RadiusRequests> radius_requests;
        std::unique_ptr<RadiusListener> radius;
        std::unique_ptr<RadsecListener> radsec;
        if (serve.http || serve.radius || serve.radsec) {
            // While the audit log cannot take records, nothing is decided that would need one;
            // once a call has run out of time, requests are refused at once until the database
            // answers again (the readiness probe finds when), rather than each waiting out the
            // deadline behind the one before.
            auto health = serve.registration.databases->health();
            auto gate = [health]() -> std::optional<Unanswered> {
                if (!Output::get().audit_writable()) {
                    return Unanswered::audit_failed;
                }
                if (health && health->stalled()) {
                    return Unanswered::store_timed_out;
                }
                return std::nullopt;
            };
            readiness = std::make_unique<ReadinessProbe>(
                serve.registration.databases, [] { return Output::get().audit_writable(); },
                serve.readiness);
            verifier = std::make_unique<BatchVerifier>(serve.registration.databases,
                                                       serve.registration.rules, audit,
                                                       output_log(), serve.batch, gate);
            if (serve.http) {
                UserAdmin admin{
                    serve.registration.databases, audit,
                    [] { return Output::get().audit_writable(); },
                    [registration_port] { return std::optional<int>(*registration_port); }};
                api = std::make_unique<HttpApi>(*verifier, *token, stats, serve.api, output_log(),
                                                readiness.get(), std::move(admin));
            }
            if (serve.radius || serve.radsec) {
                radius_requests = std::make_unique<RadiusRequests>(
                    loop, *verifier, serve.radius_limits, stats, audit, readiness.get());
            }
            if (serve.radius) {
                radius = std::make_unique<RadiusListener>(loop, *radius_requests, radius_clients);
            }
            if (serve.radsec) {
                radsec = std::make_unique<RadsecListener>(loop, *radius_requests, radius_clients,
                                                          serve.radsec_limits, stats, log);
            }
        }
        if (radsec) {
            radsec->use_tls(radsec_tls);
        }
        if (!registrations.open(serve.address, serve.port, error) ||
            (api && !api->open(serve.http_address, serve.http_port, error)) ||
            (radius && !radius->open(serve.radius_address, serve.radius_port, error)) ||
            (radsec && !radsec->open(serve.radsec_address, serve.radsec_port, error))) {
            out.error(error);
            exit_code = out.finish(kExitRefused);
        } else {
            out.status("listening on " + registrations.local_address());
            *registration_port = registrations.local_port();
            if (api) {
                out.status("http listening on " + api->local_address() +
                           (api->tls() ? " (tls)" : ""));
                api->start();
            }
            if (radius) {
                out.status("radius listening on " + radius->local_address());
                radius->start();
            }
            if (radsec) {
                out.status("radsec listening on " + radsec->local_address() + " (tls)");
                radsec->start();
            }
            registrations.start();
            if (!notify.send("READY=1\nSTATUS=listening on " + registrations.local_address(),
                             error)) {
                log(Severity::warning, error);
            }
            housekeeping.start();
            // A file that no longer reads keeps the clients it had, and says why.
            auto reload_radius_clients = [&] {
                std::string why;
                if (auto clients = load_radius_clients(serve, log, why)) {
                    if (radius) {
                        radius->use_clients(clients);
                    }
                    if (radsec) {
                        radsec->use_clients(std::move(clients));
                    }
                    log(Severity::notice,
                        "RADIUS clients re-read from " + serve.radius_clients_file);
                } else {
                    log(Severity::error, why + "; the RADIUS clients stay as they were");
                }
            };
            // The clients file, and RadSec's certificate and CA as the API's certificate is.
            auto reload_radius = [&] {
                if (!serve.radius_clients_file.empty()) {
                    reload_radius_clients();
                }
                if (!radsec) {
                    return;
                }
                std::string why;
                if (auto tls = radsec_context(why)) {
                    radsec->use_tls(std::move(tls));
                    log(Severity::notice, "RadSec certificate reloaded from " + serve.api.tls.cert);
                } else {
                    log(Severity::error, "cannot reload the RadSec certificate: " + why +
                                             "; keeping the one in use");
                }
            };
            std::function<void()> wait_signal = [&] {
                signals.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                   [&](const boost::system::error_code& ec) {
                                       if (ec) {
                                           return;
                                       }
                                       signalfd_siginfo info{};
                                       bool got = ::read(signal_fd, &info, sizeof info) > 0;
                                       if (got && info.ssi_signo == SIGHUP) {
                                           if (api && serve.api.tls.on()) {
                                               api->reload_tls();
                                           }
                                           reload_radius();
                                           wait_signal();
                                           return;
                                       }
                                       if (got) {
                                           log(Severity::notice,
                                               "signal " + std::to_string(info.ssi_signo) +
                                                   ", shutting down");
                                       }
                                       std::string ignored_error;
                                       notify.send("STOPPING=1", ignored_error);
                                       housekeeping.stop();
                                       registrations.stop();
                                       if (radius) {
                                           radius->stop();
                                       }
                                       if (radsec) {
                                           radsec->stop();
                                       }
                                       boost::system::error_code ignored;
                                       signals.close(ignored);
                                   });
            };
            wait_signal();
            // Returns once the listener is closed and every connection and worker step is done.
            loop.run();
        }
    }
    workers.join();
    // What was folded until the end is told before the process goes.
    folded_log().drain();
    return exit_code;
}

} // namespace otpd

// The registration port on the event loop: accepts peers up to a bound (and a few at a time, at a
// bounded rate, from any one address), moves their frames with a deadline per frame, and hands
// the key agreement (through KeyWork's budget, fairly between addresses) and the database
// decision to the worker pool.
#pragma once

#include "transport/bounded_acceptor.h"
#include "transport/connection_set.h"
#include "transport/key_work.h"
#include "transport/server_stats.h"
#include "verify/registration.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace otpd {

class RegistrationConnection;

class RegistrationListener {
  public:
    // The values `serve` runs with are kRegistrationLimits (service/serve_config.h).
    struct Limits {
        int max_connections = 0;
        // Open at once from one address (an IPv6 /64), and new ones per second from it (twice
        // as many in a burst); 0: no bound.
        int max_per_address = 0;
        double per_address_rate = 0;
        // Key agreements computed at once (0: serve's default), and key pairs made ahead.
        int key_budget = 0;
        int key_pool = 0;
        // The time a frame has to arrive whole, and a peer waiting for its turn at the key
        // agreement budget has to be served.
        std::chrono::milliseconds frame_timeout{0};
        // How long accepting rests when the process is out of descriptors.
        std::chrono::milliseconds descriptor_pause{0};
    };

    // Everything runs on `loop` except the exchange steps, which run on `workers`. The
    // listener, the settings and the stats must outlive every connection (run the loop dry
    // first). What the connections meet is told to `log`; the exchanges' audit lines go to
    // `audit`.
    RegistrationListener(boost::asio::io_context& loop, boost::asio::thread_pool& workers,
                         const RegistrationSettings& settings, const Limits& limits,
                         ServerStats& stats, Log log, AuditSink audit);
    ~RegistrationListener();
    RegistrationListener(const RegistrationListener&) = delete;
    RegistrationListener& operator=(const RegistrationListener&) = delete;

    // Binds and listens; false, with `error`, when it cannot.
    // An IPv4 or IPv6 literal; "::" listens on both stacks.
    bool open(const std::string& address, int port, std::string& error);
    std::string local_address() const;
    int local_port() const;
    void start();

    // Stops accepting; peers waiting for a frame are let go at once, an exchange whose reply is
    // being made still sends it.
    void stop();

  private:
    friend class RegistrationConnection;

    void take(boost::asio::ip::tcp::socket socket, AddressSlot slot);
    void forget(RegistrationConnection* connection);

    boost::asio::io_context& loop_;
    boost::asio::thread_pool& workers_;
    const RegistrationSettings& settings_;
    Limits limits_;
    ServerStats& stats_;
    Log log_;
    AuditSink audit_;
    BoundedAcceptor acceptor_;
    KeyWork keys_;
    // Each connection holds its own address slot, given back as it closes; its deadlines are
    // its own timer's, so the set is not swept.
    ConnectionSet<RegistrationConnection> connections_;
};

} // namespace otpd

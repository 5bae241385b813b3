// The open connections of one listening port, each holding its place in its address's count,
// and what every port does with them on the loop: one timer for all their deadlines, a
// connection let go once it has closed (and the acceptor told there is room again), and all of
// them closed when the port stops.
//
// `Connection` has close(), which ends in forget(this) at once; sweeping also asks it
// expired(now). A port whose connections keep their own deadlines never starts the sweep.
#pragma once

#include "transport/bounded_acceptor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace otpd {

template <class Connection> class ConnectionSet {
  public:
    // `acceptor` is the port's, told whenever a connection ends.
    ConnectionSet(boost::asio::io_context& loop, BoundedAcceptor& acceptor)
        : loop_(loop), acceptor_(acceptor), sweep_timer_(loop) {}
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    std::size_t size() const { return open_.size(); }
    bool stopped() const { return stopped_; }

    // A connection just taken, held (with its place in its address's count, if the set keeps
    // it) until it is forgotten.
    void add(std::shared_ptr<Connection> connection, AddressSlot slot = {}) {
        Connection* raw = connection.get();
        open_.emplace(raw, Entry{std::move(connection), std::move(slot)});
    }

    // A connection that has closed; false if it was not held (forgotten already).
    bool forget(Connection* connection) {
        auto it = open_.find(connection);
        if (it == open_.end()) {
            return false;
        }
        // Released after this handler returns, not under the connection's own feet.
        boost::asio::post(loop_, [keep = std::move(it->second.connection)] {});
        open_.erase(it);
        acceptor_.next();
        return true;
    }

    // One timer for every connection's deadlines, rather than one re-armed per request: a
    // deadline is met to within a tick. Runs until close_all().
    void sweep() {
        if (stopped_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Connection>> expired;
        for (const auto& [raw, entry] : open_) {
            if (entry.connection->expired(now)) {
                expired.push_back(entry.connection);
            }
        }
        for (const auto& connection : expired) {
            connection->close();
        }
        sweep_timer_.expires_after(kSweepEvery);
        sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                sweep();
            }
        });
    }

    // `visit` on every open connection; it may close them, since they are listed first.
    template <class Visit> void each(Visit visit) {
        std::vector<std::shared_ptr<Connection>> open;
        open.reserve(open_.size());
        for (const auto& [raw, entry] : open_) {
            open.push_back(entry.connection);
        }
        for (const auto& connection : open) {
            visit(*connection);
        }
    }

    // The sweep ends and every open connection is closed.
    void close_all() {
        stopped_ = true;
        sweep_timer_.cancel();
        each([](Connection& connection) { connection.close(); });
    }

  private:
    static constexpr auto kSweepEvery = std::chrono::milliseconds(250);

    struct Entry {
        std::shared_ptr<Connection> connection;
        AddressSlot slot;
    };

    boost::asio::io_context& loop_;
    BoundedAcceptor& acceptor_;
    boost::asio::steady_timer sweep_timer_;
    std::unordered_map<Connection*, Entry> open_;
    bool stopped_ = false;
};

} // namespace otpd

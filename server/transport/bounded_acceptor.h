// Taking peers off a listening socket on an event loop, up to a bound, for each of the server's
// ports. Out of descriptors (EMFILE and the like) it rests for a moment and says so once, since
// accepting again at once would find the same full table and spin; a pending peer waits in the
// backlog meanwhile, and the pause ends by itself once descriptors are free again.
#pragma once

#include "protocol/log.h"
#include "transport/server_stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace otpd {

// Plain errno values, read without the error category's virtual calls, which UBSan's vptr
// check cannot follow into libstdc++'s own category objects.
bool is_system_error(const boost::system::error_code& ec);
std::string error_text(const boost::system::error_code& ec);

class BoundedAcceptor {
  public:
    struct Owner {
        // Connections open now; another is accepted only below `max`.
        std::function<std::size_t()> open_connections;
        std::size_t max = 0;
        // A peer accepted: the owner's from here on.
        std::function<void(boost::asio::ip::tcp::socket)> take;
    };

    // `what` names the connections in the messages ("connections", "HTTP connections"), which
    // go to `log`.
    BoundedAcceptor(boost::asio::io_context& loop, std::chrono::milliseconds descriptor_pause,
                    std::string what, ServerStats& stats, Log log);

    // Binds and listens on `endpoint`; the error is left in `ec`.
    bool listen(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    void start(Owner owner);
    // Takes the next peer when there is room and nothing is outstanding: call it whenever a
    // connection ends.
    void next();
    void stop();

  private:
    void on_accepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void pause(const boost::system::error_code& ec);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_timer_;
    std::chrono::milliseconds descriptor_pause_;
    std::string what_;
    ServerStats& stats_;
    Log log_;
    Owner owner_;
    bool started_ = false;
    bool accepting_ = false; // an accept is outstanding or the pause timer runs
    bool out_of_descriptors_ = false;
    bool stopped_ = false;
};

} // namespace otpd

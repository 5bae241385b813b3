// Taking peers off a listening socket on an event loop, up to a bound, for each of the server's
// ports, and no more than a few from any one address: one host cannot fill the table that
// honest peers need, nor (with a rate set) make the port work for each connection it opens and
// drops. Out of descriptors (EMFILE and the like) it rests for a moment and says so once, since
// accepting again at once would find the same full table and spin; a pending peer waits in the
// backlog meanwhile, and the pause ends by itself once descriptors are free again.
#pragma once

#include "protocol/log.h"
#include "transport/server_stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

namespace otpd {

// Plain errno values, read without the error category's virtual calls, which UBSan's vptr
// check cannot follow into libstdc++'s own category objects.
bool is_system_error(const boost::system::error_code& ec);
std::string error_text(const boost::system::error_code& ec);

// What a peer is counted under: an IPv4 address by itself (an IPv4-mapped IPv6 address as the
// IPv4 address it is), an IPv6 address by its /64, since one subscriber is handed a whole /64
// and can pick any address in it.
std::string address_key(const boost::asio::ip::address& address);

// "1.2.3.4:5" and "[::1]:5"; an IPv4-mapped address as plain IPv4, so a peer reads the same in
// the logs whether the port listens on IPv4 or on both stacks.
std::string describe_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// An IPv4 or IPv6 literal (brackets allowed around IPv6); false, with `error`, for anything else.
bool parse_listen_address(const std::string& text, boost::asio::ip::address& address,
                          std::string& error);

// Open connections per address key, shared between the acceptor and the slots it hands out.
struct AddressCounts {
    std::unordered_map<std::string, std::size_t> open;
};

// One accepted connection's place in its address's count: held by the owner for as long as the
// connection is open, given back when destroyed or reset.
class AddressSlot {
  public:
    AddressSlot() = default;
    AddressSlot(std::shared_ptr<AddressCounts> counts, std::string key);
    ~AddressSlot();
    AddressSlot(AddressSlot&& other) noexcept;
    AddressSlot& operator=(AddressSlot&& other) noexcept;
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;

    const std::string& key() const { return key_; }

  private:
    void release();

    std::shared_ptr<AddressCounts> counts_;
    std::string key_;
};

class BoundedAcceptor {
  public:
    struct Owner {
        // Connections open now; another is accepted only below `max`.
        std::function<std::size_t()> open_connections;
        std::size_t max = 0;
        // Connections open at once from one address key; a peer beyond it is closed at once.
        // 0: no bound of its own.
        std::size_t max_per_address = 0;
        // New connections one address key may open per second, with twice as many in a burst;
        // a peer beyond it is closed at once. 0: any number.
        double per_address_rate = 0;
        // A peer accepted: the owner's from here on, with its slot in its address's count.
        std::function<void(boost::asio::ip::tcp::socket, AddressSlot)> take;
    };

    // `what` names the connections in the messages ("connections", "HTTP connections"), which
    // go to `log`.
    BoundedAcceptor(boost::asio::io_context& loop, std::chrono::milliseconds descriptor_pause,
                    std::string what, ServerStats& stats, Log log);

    // Binds and listens on `endpoint`; the error is left in `ec`. The IPv6 any-address ("::")
    // takes IPv4 peers too, whatever the system's default for IPv6 sockets, and falls back to
    // IPv4's any-address on a host without IPv6.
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
    enum class Admission { taken, too_many_open, too_fast };
    // Whether a peer from `key` may be taken now; a taken one counts against the rate.
    Admission admit(const std::string& key);
    // Says so when peers start being refused, then how many more every so often while they
    // are, so that a crowd is told of in a few lines, not one per peer.
    void tell_refused(Admission why, const boost::asio::ip::address& peer);
    void report_refused();

    // A token bucket per address key, for the rate.
    struct Bucket {
        double tokens = 0;
        std::chrono::steady_clock::time_point last;
    };

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_timer_;
    boost::asio::steady_timer refused_timer_;
    std::uint64_t refused_since_told_ = 0;
    bool refusing_ = false;
    std::chrono::milliseconds descriptor_pause_;
    std::string what_;
    ServerStats& stats_;
    Log log_;
    Owner owner_;
    std::shared_ptr<AddressCounts> counts_ = std::make_shared<AddressCounts>();
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t buckets_after_sweep_ = 0;
    bool started_ = false;
    bool accepting_ = false; // an accept is outstanding or the pause timer runs
    bool out_of_descriptors_ = false;
    bool stopped_ = false;
};

} // namespace otpd

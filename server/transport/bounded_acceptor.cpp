/*
 * Runs one accept at a time through a cycle: next() starts an accept, on_accepted() judges the
 * result, and next() runs again. A peer must pass admit() before the owner receives it with an
 * AddressSlot, whose lifetime keeps the shared per-address count right. When descriptors run out,
 * pause() takes the place of the outstanding accept until its timer fires. Call listen() first,
 * then start(), and next() whenever a connection ends; stop() is final. The handlers hold a bare
 * `this`, so the acceptor must outlive the ones still queued after stop().
 */
#include "transport/bounded_acceptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace otpd {

namespace {

// Picks out the errors that an immediate retry would most likely meet again. The category is
// checked first, because another category may use the same numbers for other errors.
bool out_of_descriptors(const boost::system::error_code& ec) {
    if (!is_system_error(ec)) {
        return false;
    }
    int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// The IPv4 address an IPv4-mapped IPv6 address stands for; the address itself otherwise.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

std::string address_key(const boost::asio::ip::address& address) {
    auto plain = unmapped(address);
    if (plain.is_v4()) {
        auto bytes = plain.to_v4().to_bytes();
        return std::string("4") + std::string(bytes.begin(), bytes.end());
    }
    // Only the first 8 bytes, the /64, go in: 2001:db8:0:1::5 and 2001:db8:0:1::9 share one key.
    // Keys hold raw bytes, so they are for lookup and not for printing.
    auto bytes = plain.to_v6().to_bytes();
    return std::string("6") + std::string(bytes.begin(), bytes.begin() + 8);
}

std::string describe_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    auto plain = unmapped(endpoint.address());
    std::string port = std::to_string(endpoint.port());
    return plain.is_v4() ? plain.to_string() + ":" + port : "[" + plain.to_string() + "]:" + port;
}

bool parse_listen_address(const std::string& text, boost::asio::ip::address& address,
                          std::string& error) {
    std::string literal = text;
    // "[::1]" becomes "::1", while "[]" is left as it is and fails to parse.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    boost::system::error_code ec;
    // `address` is overwritten even when parsing fails, so a caller must not use it after false.
    address = boost::asio::ip::make_address(literal, ec);
    if (ec) {
        error =
            "'" + text + "' is not an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0, ::1 or ::)";
        return false;
    }
    return true;
}

AddressSlot::AddressSlot(std::shared_ptr<AddressCounts> counts, std::string key)
    : counts_(std::move(counts)), key_(std::move(key)) {
    // Counts under the member `key_`, since the parameter has been moved from; a key not seen
    // before starts at 0.
    ++counts_->open[key_];
}

AddressSlot::~AddressSlot() {
    release();
}

AddressSlot::AddressSlot(AddressSlot&& other) noexcept
    : counts_(std::move(other.counts_)), key_(std::move(other.key_)) {
    other.counts_.reset();
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
    if (this != &other) {
        // The slot held so far is given back before its key is overwritten, or the wrong address
        // would be counted down.
        release();
        counts_ = std::move(other.counts_);
        key_ = std::move(other.key_);
        other.counts_.reset();
    }
    return *this;
}

// A null `counts_` marks a slot that holds nothing, so releasing twice counts down once. An entry
// that reaches 0 is erased, which keeps the map to addresses with open connections.
void AddressSlot::release() {
    if (!counts_) {
        return;
    }
    auto it = counts_->open.find(key_);
    if (it != counts_->open.end() && --it->second == 0) {
        counts_->open.erase(it);
    }
    counts_.reset();
}

bool is_system_error(const boost::system::error_code& ec) {
    return &ec.category() == &boost::asio::error::get_system_category();
}

std::string error_text(const boost::system::error_code& ec) {
    return is_system_error(ec) ? std::strerror(ec.value()) : "error " + std::to_string(ec.value());
}

BoundedAcceptor::BoundedAcceptor(boost::asio::io_context& loop,
                                 std::chrono::milliseconds descriptor_pause, std::string what,
                                 ServerStats& stats, Log log)
    : acceptor_(loop), pause_timer_(loop), refused_timer_(loop),
      descriptor_pause_(descriptor_pause), what_(std::move(what)), stats_(stats),
      log_(std::move(log)) {}

bool BoundedAcceptor::listen(const boost::asio::ip::tcp::endpoint& endpoint,
                             boost::system::error_code& ec) {
    const bool both_stacks = endpoint.address().is_v6() && endpoint.address().is_unspecified();
    // These calls return the error code, so `!` means success. IPv6-only must be turned off before
    // the bind to have effect.
    if (!acceptor_.open(endpoint.protocol(), ec)) {
        if (both_stacks) {
            acceptor_.set_option(boost::asio::ip::v6_only(false), ec);
        }
    } else if (both_stacks && is_system_error(ec) && ec.value() == EAFNOSUPPORT) {
        // No IPv6 here: all addresses are all the IPv4 ones.
        return listen({boost::asio::ip::address_v4::any(), endpoint.port()}, ec);
    }
    // The chain stops at the first failure and leaves that error in `ec`; the leading `!ec` covers
    // the open and the IPv6 option. Address reuse has to be set before the bind it is meant for.
    return !ec && !acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec) &&
           !acceptor_.bind(endpoint, ec) &&
           !acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
}

boost::asio::ip::tcp::endpoint BoundedAcceptor::local_endpoint() const {
    boost::system::error_code ec;
    // On failure the error is dropped and a default endpoint, with port 0, is returned.
    return acceptor_.local_endpoint(ec);
}

void BoundedAcceptor::start(Owner owner) {
    owner_ = std::move(owner);
    started_ = true;
    next();
}

void BoundedAcceptor::next() {
    // `started_` is tested first because `open_connections` is empty until start(). With one
    // accept outstanding at most, each new one is weighed against a fresh count.
    if (!started_ || stopped_ || accepting_ || owner_.open_connections() >= owner_.max) {
        // At the bound, new peers wait in the listen backlog until a connection ends.
        return;
    }
    accepting_ = true;
    acceptor_.async_accept(
        [this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
            on_accepted(ec, std::move(socket));
        });
}

void BoundedAcceptor::on_accepted(const boost::system::error_code& ec,
                                  boost::asio::ip::tcp::socket socket) {
    // Cleared before anything else, since next() does nothing while it is set.
    accepting_ = false;
    if (stopped_) {
        return;
    }
    if (ec) {
        if (out_of_descriptors(ec)) {
            pause(ec);
            return;
        }
        // A peer that reset before we took it, and the like: nothing to serve, go on.
        next();
        return;
    }
    // Only a successful accept ends the shortage, so repeated failures in between are logged and
    // counted once.
    if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        log_(Severity::notice, "accepting " + what_ + " again");
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
        // Gone already: nothing to serve.
        next();
        return;
    }
    std::string key = address_key(peer.address());
    if (Admission why = admit(key); why != Admission::taken) {
        ++stats_.refused_connections;
        tell_refused(why, peer.address());
        boost::system::error_code ignored;
        // A reset rather than an orderly close: the peer learns at once, and we keep no
        // TIME_WAIT for it.
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        next();
        return;
    }
    // Building the slot raises the address's count before the next peer is judged. If the owner
    // closes the connection inside `take` and that calls next(), the call below finds an accept
    // outstanding and returns.
    owner_.take(std::move(socket), AddressSlot(counts_, std::move(key)));
    next();
}

BoundedAcceptor::Admission BoundedAcceptor::admit(const std::string& key) {
    // Checked before the rate, so a peer refused here spends no token.
    if (owner_.max_per_address > 0) {
        auto open = counts_->open.find(key);
        if (open != counts_->open.end() && open->second >= owner_.max_per_address) {
            return Admission::too_many_open;
        }
    }
    if (owner_.per_address_rate <= 0) {
        return Admission::taken;
    }
    // At a rate of 5 the bucket holds 10: ten peers at one instant are taken and the eleventh is
    // refused. After 0.2 s, 0.2 * 5 = 1 token is back and one more passes.
    const double burst = 2 * owner_.per_address_rate;
    const auto now = std::chrono::steady_clock::now();
    auto refilled = [&](const Bucket& bucket) {
        std::chrono::duration<double> since = now - bucket.last;
        return std::min(burst, bucket.tokens + since.count() * owner_.per_address_rate);
    };
    // An address whose bucket is full again is remembered no longer; the table is swept when
    // it has doubled since the last sweep, so it holds only the recently busy.
    if (buckets_.size() >= 2 * buckets_after_sweep_ + 1024) {
        std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second) >= burst; });
        buckets_after_sweep_ = buckets_.size();
    }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, now});
    Bucket& bucket = it->second;
    if (!fresh) {
        bucket.tokens = refilled(bucket);
        bucket.last = now;
    }
    if (bucket.tokens < 1) {
        return Admission::too_fast;
    }
    bucket.tokens -= 1;
    return Admission::taken;
}

void BoundedAcceptor::tell_refused(Admission why, const boost::asio::ip::address& peer) {
    if (refusing_) {
        ++refused_since_told_;
        return;
    }
    refusing_ = true;
    refused_since_told_ = 0;
    std::string address = describe_endpoint({peer, 0});
    // Port 0 is only there to be cut off again at the last colon: "[::1]:0" becomes "[::1]".
    address = address.substr(0, address.rfind(':'));
    if (why == Admission::too_many_open) {
        log_(Severity::warning, "closing " + what_ + " from " + address + ": over the " +
                                    std::to_string(owner_.max_per_address) +
                                    " open connections one address may hold");
    } else {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", owner_.per_address_rate);
        log_(Severity::warning, "closing " + what_ + " from " + address + ": over the " + rate +
                                    " new connections a second one address may open");
    }
    report_refused();
}

// Re-arms itself until a 10 s window passes with no refusal. Refusals at 0, 3 and 4 s give a full
// line at 0 s and "closed 2 more" at 10 s; at 20 s it ends quietly, and the next refusal gets a
// full line again.
void BoundedAcceptor::report_refused() {
    refused_timer_.expires_after(std::chrono::seconds(10));
    refused_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) {
            return;
        }
        if (refused_since_told_ == 0) {
            refusing_ = false;
            return;
        }
        log_(Severity::warning, "closed " + std::to_string(refused_since_told_) + " more " + what_ +
                                    " over their address's bound or rate in the last 10 s");
        refused_since_told_ = 0;
        report_refused();
    });
}

void BoundedAcceptor::pause(const boost::system::error_code& ec) {
    if (!out_of_descriptors_) {
        out_of_descriptors_ = true;
        ++stats_.accept_pauses;
        log_(Severity::error, "cannot accept " + what_ + ": " + error_text(ec) + " (" +
                                  std::to_string(owner_.open_connections()) +
                                  " open); pausing accepts until descriptors are free");
    }
    // Stands for the accept that is not running, so a connection ending during the pause cannot
    // start one early through next().
    accepting_ = true;
    pause_timer_.expires_after(descriptor_pause_);
    pause_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
        accepting_ = false;
        if (!wait_ec) {
            next();
        }
    });
}

// Cancelled handlers still run, with an error, and start nothing new. Connections already handed
// over stay open; closing them is up to the owner.
void BoundedAcceptor::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_timer_.cancel();
    refused_timer_.cancel();
}

} // namespace otpd

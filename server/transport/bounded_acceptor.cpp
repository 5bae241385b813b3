#include "transport/bounded_acceptor.h"

#include <cerrno>
#include <cstring>

namespace otpd {

namespace {

bool out_of_descriptors(const boost::system::error_code& ec) {
    if (!is_system_error(ec)) {
        return false;
    }
    int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

} // namespace

bool is_system_error(const boost::system::error_code& ec) {
    return &ec.category() == &boost::asio::error::get_system_category();
}

std::string error_text(const boost::system::error_code& ec) {
    return is_system_error(ec) ? std::strerror(ec.value()) : "error " + std::to_string(ec.value());
}

BoundedAcceptor::BoundedAcceptor(boost::asio::io_context& loop,
                                 std::chrono::milliseconds descriptor_pause, std::string what,
                                 ServerStats& stats, Log log)
    : acceptor_(loop), pause_timer_(loop), descriptor_pause_(descriptor_pause),
      what_(std::move(what)), stats_(stats), log_(std::move(log)) {}

bool BoundedAcceptor::listen(const boost::asio::ip::tcp::endpoint& endpoint,
                             boost::system::error_code& ec) {
    return !acceptor_.open(endpoint.protocol(), ec) &&
           !acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec) &&
           !acceptor_.bind(endpoint, ec) &&
           !acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
}

boost::asio::ip::tcp::endpoint BoundedAcceptor::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void BoundedAcceptor::start(Owner owner) {
    owner_ = std::move(owner);
    started_ = true;
    next();
}

void BoundedAcceptor::next() {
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
    if (out_of_descriptors_) {
        out_of_descriptors_ = false;
        log_(Severity::notice, "accepting " + what_ + " again");
    }
    owner_.take(std::move(socket));
    next();
}

void BoundedAcceptor::pause(const boost::system::error_code& ec) {
    if (!out_of_descriptors_) {
        out_of_descriptors_ = true;
        ++stats_.accept_pauses;
        log_(Severity::error, "cannot accept " + what_ + ": " + error_text(ec) + " (" +
                                  std::to_string(owner_.open_connections()) +
                                  " open); pausing accepts until descriptors are free");
    }
    accepting_ = true;
    pause_timer_.expires_after(descriptor_pause_);
    pause_timer_.async_wait([this](const boost::system::error_code& wait_ec) {
        accepting_ = false;
        if (!wait_ec) {
            next();
        }
    });
}

void BoundedAcceptor::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_timer_.cancel();
}

} // namespace otpd

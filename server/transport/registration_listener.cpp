#include "transport/registration_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <functional>

namespace otpd {

// One peer. Its socket, timer and buffers are touched on the loop only; while a step runs on a
// worker the loop leaves the connection alone (no read or write is outstanding then), so the
// exchange is never used from two threads at once.
class RegistrationConnection : public std::enable_shared_from_this<RegistrationConnection> {
  public:
    RegistrationConnection(RegistrationListener& owner, boost::asio::ip::tcp::socket socket,
                           std::string peer, AddressSlot slot)
        : owner_(owner), socket_(std::move(socket)), deadline_(owner.loop_), peer_(std::move(peer)),
          slot_(std::move(slot)) {}

    // The key pair comes when this address's turn at the key-agreement budget comes (or at
    // once from the pool); a peer that has left by then gets none. The wait counts as the
    // time frame 1 has to leave.
    void start() {
        auto self = shared_from_this();
        wait_turn();
        owner_.keys_.key_for(
            slot_.key(), [self] { return self->turn_wanted(); },
            [self](bool wanted, std::unique_ptr<KeyAgreement> agreement) {
                self->computing_ = false;
                if (self->closed_) {
                    return;
                }
                self->disarm_deadline();
                if (!wanted) {
                    // Gone before it was greeted: nothing was begun, nothing to tell.
                    self->close(false);
                    return;
                }
                self->greet(std::move(agreement));
            });
    }

    // Shutdown: a peer we are waiting for is let go now; work under way finishes first.
    void stop() {
        stopping_ = true;
        if (waiting_turn_) {
            // Waiting for the budget is waiting too: nothing is under way for it yet.
            if (exchange_) {
                exchange_->dropped(2, FrameStatus::closed);
            }
            close(false);
            return;
        }
        if (reading_) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
    }

  private:
    using Done = std::function<void()>;

    void greet(std::unique_ptr<KeyAgreement> agreement) {
        RegistrationListener& owner = owner_;
        exchange_ = RegistrationExchange::start(owner.settings_, peer_, owner.log_, owner.audit_,
                                                std::move(agreement));
        if (!exchange_) {
            close(false);
            return;
        }
        send(exchange_->parameter_block(), [this](FrameStatus sent) {
            if (sent != FrameStatus::ok) {
                exchange_->dropped(1, sent);
                close(false);
                return;
            }
            receive(2, [this] { on_public_value(); });
        });
    }

    // Asked when this connection's turn at the budget comes: the computation is worth making
    // only for a peer still there. From a true answer on, the step is under way and the
    // deadline leaves it alone.
    bool turn_wanted() {
        if (closed_ || !peer_present()) {
            return false;
        }
        waiting_turn_ = false;
        computing_ = true;
        return true;
    }

    // A peer that has reset or closed its side is gone; one that is quiet, or has sent bytes we
    // have not read, is there. Asked without blocking, on the loop.
    bool peer_present() {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        std::uint8_t byte = 0;
        socket_.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
        return !ec || ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
    }

    void wait_turn() {
        waiting_turn_ = true;
        arm_deadline();
    }

    // Runs `step` on a worker, then `next` back on the loop. The work guard keeps the loop
    // running until the step's result is back, even during shutdown.
    void run_step(std::function<void()> step, Done next) {
        boost::asio::post(
            owner_.workers_,
            [self = shared_from_this(), step = std::move(step), next = std::move(next),
             work = boost::asio::make_work_guard(owner_.loop_)]() mutable {
                step();
                boost::asio::post(self->owner_.loop_, [self, next = std::move(next)] { next(); });
            });
    }

    void on_public_value() {
        auto self = shared_from_this();
        wait_turn();
        owner_.keys_.run(
            slot_.key(), [self] { return self->turn_wanted(); },
            [self] { self->agreed_ = self->exchange_->take_public_value(self->body_); },
            [self](bool ran) {
                self->computing_ = false;
                if (self->closed_) {
                    return;
                }
                self->disarm_deadline();
                if (!ran) {
                    self->exchange_->dropped(2, FrameStatus::closed);
                    self->close(false);
                    return;
                }
                if (!self->agreed_) {
                    self->close(false);
                    return;
                }
                self->receive(3, [self] { self->on_request(); });
            });
    }

    void on_request() {
        run_step(
            [self = shared_from_this()] { self->reply_ = self->exchange_->answer(self->body_); },
            [this] {
                if (!reply_) {
                    close(false);
                    return;
                }
                count_result(exchange_->result());
                send(*reply_, [this](FrameStatus sent) {
                    exchange_->reply_sent(sent);
                    close(true);
                });
            });
    }

    void count_result(RegistrationResult result) {
        ServerStats& stats = owner_.stats_;
        if (exchange_->started_lockout()) {
            ++stats.lockouts;
        }
        ++stats.registrations[static_cast<std::size_t>(result)];
        if (exchange_->repeated()) {
            ++stats.registration_retries;
        }
    }

    // The whole frame, from the moment we start waiting for it, must arrive within the
    // timeout: a peer that trickles bytes holds its slot no longer than a silent one.
    void receive(int frame, Done next) {
        if (stopping_) {
            exchange_->dropped(frame, FrameStatus::closed);
            close(false);
            return;
        }
        reading_ = true;
        arm_deadline();
        auto self = shared_from_this();
        boost::asio::async_read(
            socket_, boost::asio::buffer(header_),
            [this, self, frame, next = std::move(next)](const boost::system::error_code& ec,
                                                        std::size_t) mutable {
                if (ec) {
                    end_read(frame, status_of(ec));
                    return;
                }
                std::uint32_t size = (std::uint32_t{header_[0]} << 24) |
                                     (std::uint32_t{header_[1]} << 16) |
                                     (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
                if (size > kMaxFrameBody) {
                    end_read(frame, FrameStatus::too_large);
                    return;
                }
                if (size == 0) {
                    end_read(frame, FrameStatus::empty);
                    return;
                }
                body_.assign(size, 0);
                boost::asio::async_read(socket_, boost::asio::buffer(body_),
                                        [this, self, frame, next = std::move(next)](
                                            const boost::system::error_code& body_ec, std::size_t) {
                                            if (body_ec) {
                                                end_read(frame, status_of(body_ec));
                                                return;
                                            }
                                            reading_ = false;
                                            disarm_deadline();
                                            next();
                                        });
            });
    }

    void end_read(int frame, FrameStatus status) {
        reading_ = false;
        disarm_deadline();
        exchange_->dropped(frame, status);
        close(false);
    }

    // Header and body in one write, as the token sends its own frames.
    void send(const std::vector<std::uint8_t>& body, std::function<void(FrameStatus)> done) {
        if (body.size() > kMaxFrameBody) {
            done(FrameStatus::too_large);
            return;
        }
        out_.clear();
        out_.push_back(static_cast<std::uint8_t>(body.size() >> 24));
        out_.push_back(static_cast<std::uint8_t>(body.size() >> 16));
        out_.push_back(static_cast<std::uint8_t>(body.size() >> 8));
        out_.push_back(static_cast<std::uint8_t>(body.size()));
        out_.insert(out_.end(), body.begin(), body.end());
        arm_deadline();
        boost::asio::async_write(socket_, boost::asio::buffer(out_),
                                 [this, self = shared_from_this(), done = std::move(done)](
                                     const boost::system::error_code& ec, std::size_t) {
                                     disarm_deadline();
                                     done(ec ? status_of(ec) : FrameStatus::ok);
                                 });
    }

    FrameStatus status_of(const boost::system::error_code& ec) const {
        if (timed_out_) {
            return FrameStatus::timed_out;
        }
        bool eof = &ec.category() == &boost::asio::error::get_misc_category() &&
                   ec.value() == boost::asio::error::eof;
        int e = is_system_error(ec) ? ec.value() : 0;
        if (eof || e == ECONNRESET || e == EPIPE || e == ECANCELED) {
            return FrameStatus::closed;
        }
        return FrameStatus::failed;
    }

    // A generation number tells a timer that fired from one that was re-armed or disarmed
    // while its expiry was already queued.
    void arm_deadline() {
        ++deadline_generation_;
        deadline_.expires_after(owner_.limits_.frame_timeout);
        deadline_.async_wait([this, self = shared_from_this(), generation = deadline_generation_](
                                 const boost::system::error_code& ec) {
            if (ec || generation != deadline_generation_) {
                return;
            }
            if (computing_) {
                // The step under way finishes first; its result disarms this.
                return;
            }
            timed_out_ = true;
            if (waiting_turn_) {
                // Still in the queue: it leaves it when its turn comes and finds it closed.
                if (exchange_) {
                    exchange_->dropped(2, FrameStatus::timed_out);
                }
                close(false);
                return;
            }
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        });
    }

    void disarm_deadline() {
        ++deadline_generation_;
        deadline_.cancel();
    }

    void close(bool answered) {
        if (closed_) {
            return;
        }
        closed_ = true;
        waiting_turn_ = false;
        // Its address may open another now.
        slot_ = AddressSlot();
        if (!answered) {
            ++owner_.stats_.exchanges_dropped;
        }
        boost::system::error_code ignored;
        // The peer sees the end now.
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        owner_.forget(this);
    }

    RegistrationListener& owner_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    std::string peer_;
    AddressSlot slot_;
    std::unique_ptr<RegistrationExchange> exchange_;
    std::uint8_t header_[4] = {};
    std::vector<std::uint8_t> body_;
    std::vector<std::uint8_t> out_;
    std::optional<std::vector<std::uint8_t>> reply_;
    bool agreed_ = false;
    bool reading_ = false;
    bool timed_out_ = false;
    bool stopping_ = false;
    bool waiting_turn_ = false; // queued for the key-agreement budget
    bool computing_ = false;    // a key-agreement step runs on a worker
    bool closed_ = false;
    unsigned deadline_generation_ = 0;
};

RegistrationListener::RegistrationListener(boost::asio::io_context& loop,
                                           boost::asio::thread_pool& workers,
                                           const RegistrationSettings& settings,
                                           const Limits& limits, ServerStats& stats, Log log,
                                           AuditSink audit)
    : loop_(loop), workers_(workers), settings_(settings), limits_(limits), stats_(stats),
      log_(std::move(log)), audit_(std::move(audit)),
      acceptor_(loop, limits.descriptor_pause, "connections", stats, log_),
      keys_(loop, workers, settings.group,
            {.budget = static_cast<std::size_t>(limits.key_budget),
             .pool = static_cast<std::size_t>(limits.key_pool)},
            stats),
      connections_(loop, acceptor_) {}

RegistrationListener::~RegistrationListener() = default;

bool RegistrationListener::open(const std::string& address, int port, std::string& error) {
    boost::asio::ip::address ip;
    if (!parse_listen_address(address, ip, error)) {
        error = "--listen: " + error;
        return false;
    }
    boost::system::error_code ec;
    boost::asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    if (acceptor_.listen(endpoint, ec)) {
        return true;
    }
    error = "cannot listen on " + describe_endpoint(endpoint) + ": " + error_text(ec);
    return false;
}

std::string RegistrationListener::local_address() const {
    return describe_endpoint(acceptor_.local_endpoint());
}

int RegistrationListener::local_port() const {
    return acceptor_.local_endpoint().port();
}

void RegistrationListener::start() {
    BoundedAcceptor::Owner owner;
    owner.open_connections = [this] { return connections_.size(); };
    owner.max = static_cast<std::size_t>(limits_.max_connections);
    owner.max_per_address = static_cast<std::size_t>(limits_.max_per_address);
    owner.per_address_rate = limits_.per_address_rate;
    owner.take = [this](boost::asio::ip::tcp::socket socket, AddressSlot slot) {
        take(std::move(socket), std::move(slot));
    };
    acceptor_.start(std::move(owner));
    keys_.start();
}

void RegistrationListener::take(boost::asio::ip::tcp::socket socket, AddressSlot slot) {
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    std::string name = peer_ec ? std::string("?") : describe_endpoint(peer);
    auto connection =
        std::make_shared<RegistrationConnection>(*this, std::move(socket), name, std::move(slot));
    connections_.add(connection);
    ++stats_.accepted_connections;
    ++stats_.open_connections;
    connection->start();
}

void RegistrationListener::forget(RegistrationConnection* connection) {
    if (connections_.forget(connection)) {
        --stats_.open_connections;
    }
}

void RegistrationListener::stop() {
    acceptor_.stop();
    keys_.stop();
    // A connection waiting its turn closes at once, so the open ones are listed before any is
    // told.
    connections_.each([](RegistrationConnection& connection) { connection.stop(); });
}

} // namespace otpd

#include "transport/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <kestro/common/secret.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace otpd {

namespace {

using Clock = HttpServer::Clock;

// Bytes a closing connection reads and throws away so that the peer, still sending a body we
// refused, gets our answer instead of a reset.
constexpr std::size_t kMaxDrain = 1 << 20;
constexpr std::size_t kScratch = 64 * 1024;
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

bool would_block(const boost::system::error_code& ec) {
    return is_system_error(ec) && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

// The bytes of requests carried from one read to the next. They hold passcodes and the API
// token, so they are wiped as they are consumed, and released once empty: an idle connection
// holds no buffer.
class CarryBuffer {
  public:
    CarryBuffer() = default;
    CarryBuffer(const CarryBuffer&) = delete;
    CarryBuffer& operator=(const CarryBuffer&) = delete;
    ~CarryBuffer() { clear(); }

    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }

    void append(std::string_view bytes) {
        if (size_ + bytes.size() > capacity_) {
            std::size_t capacity = std::max<std::size_t>(size_ + bytes.size(), 2 * capacity_);
            auto grown = std::make_unique<char[]>(capacity);
            if (size_ > 0) {
                std::memcpy(grown.get(), data_.get(), size_);
            }
            if (data_) {
                kestro::Wipe(data_.get(), capacity_);
            }
            data_ = std::move(grown);
            capacity_ = capacity;
        }
        std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    void consume(std::size_t count) {
        if (count >= size_) {
            clear();
            return;
        }
        std::memmove(data_.get(), data_.get() + count, size_ - count);
        kestro::Wipe(data_.get() + size_ - count, count);
        size_ -= count;
    }

    void clear() {
        if (data_) {
            kestro::Wipe(data_.get(), capacity_);
            data_.reset();
        }
        capacity_ = 0;
        size_ = 0;
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

} // namespace

// One peer, touched on the loop only. Its socket is non-blocking and read only when the loop
// says it is readable, into the server's shared scratch buffer; what is left of a request
// after a read is carried in the connection's own buffer.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(HttpServer& owner, boost::asio::ip::tcp::socket socket, HttpPeer peer)
        : owner_(owner), socket_(std::move(socket)), peer_(std::move(peer)) {}

    void start() {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        // Each answer is one write; nothing is gained by holding it back for the peer's ACK.
        socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        last_activity_ = Clock::now();
        read_more();
    }

    // True when a deadline has passed: a request not whole within the frame time from its
    // first byte, an answer not taken by the peer within it, a closing peer that does not
    // close, or a kept-alive connection idle too long.
    bool expired(Clock::time_point now) const {
        if (closed_) {
            return false;
        }
        const auto frame = owner_.limits_.frame_timeout;
        if (draining_) {
            return now - drain_began_ > frame;
        }
        if (writing_ && now - write_began_ > frame) {
            return true;
        }
        if (request_begun_) {
            return now - request_began_ > frame;
        }
        return slots_.empty() && !writing_ && now - last_activity_ > owner_.limits_.idle_timeout;
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        carry_.clear();
        slots_.clear();
        head_.reset();
        owner_.forget(this);
    }

  private:
    friend class HttpServer;

    // One answer in request order; `last` ends the connection once it is sent.
    struct Slot {
        std::string text;
        bool ready = false;
        bool last = false;
    };

    bool wants_read() const {
        if (closed_ || peer_done_ || waiting_read_ || writing_last_) {
            return false;
        }
        return draining_ || (!closing_ && slots_.size() < owner_.limits_.max_in_flight);
    }

    // Reads until the socket has nothing more, then waits to be told it has. A full read may
    // leave bytes behind and the loop reports readiness once per arrival, so only a short one
    // ends the round.
    void read_more() {
        std::vector<char>& scratch = owner_.scratch_;
        while (wants_read()) {
            boost::system::error_code ec;
            std::size_t n = socket_.read_some(boost::asio::buffer(scratch), ec);
            if (would_block(ec)) {
                wait_readable();
                return;
            }
            if (ec) {
                peer_ended(ec);
                return;
            }
            last_activity_ = Clock::now();
            on_bytes(scratch.data(), n);
            if (n < scratch.size()) {
                if (wants_read()) {
                    wait_readable();
                }
                return;
            }
        }
    }

    void wait_readable() {
        waiting_read_ = true;
        socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->waiting_read_ = false;
                               if (!ec && !self->closed_) {
                                   self->read_more();
                               }
                           });
    }

    // The peer closed its side or the connection broke. A peer that sent its requests and
    // then shut down its side still gets the answers.
    void peer_ended(const boost::system::error_code& ec) {
        bool eof = &ec.category() == &boost::asio::error::get_misc_category() &&
                   ec.value() == boost::asio::error::eof;
        peer_done_ = true;
        if (!eof || draining_ || (slots_.empty() && !writing_)) {
            close();
        }
    }

    void on_bytes(char* bytes, std::size_t count) {
        if (draining_) {
            kestro::Wipe(bytes, count);
            drained_ += count;
            if (drained_ > kMaxDrain) {
                close();
            }
            return;
        }
        if (carry_.empty()) {
            std::string_view data(bytes, count);
            std::size_t used = take(data);
            if (used < count) {
                carry_.append(data.substr(used));
            }
        } else {
            carry_.append(std::string_view(bytes, count));
            carry_.consume(take(carry_.view()));
        }
        kestro::Wipe(bytes, count);
        flush();
    }

    // Every complete request in `data`, in order, up to the bound on answers under way;
    // returns the bytes used. Once an answer that ends the connection is queued, the rest of
    // `data` counts as used: nothing after it is served.
    std::size_t take(std::string_view data) {
        const HttpServer::Limits& limits = owner_.limits_;
        std::size_t pos = 0;
        while (!closing_ && slots_.size() < limits.max_in_flight) {
            std::string_view rest = data.substr(pos);
            if (skip_ > 0) {
                std::size_t skipped = std::min(skip_, rest.size());
                skip_ -= skipped;
                pos += skipped;
                if (skip_ > 0) {
                    break;
                }
                continue;
            }
            if (rest.empty()) {
                break;
            }
            if (!request_begun_) {
                request_begun_ = true;
                request_began_ = Clock::now();
            }
            if (!head_) {
                RequestHead head;
                HeadParse parsed = parse_request_head(rest, limits.head, head);
                if (parsed.state == HeadParse::State::incomplete) {
                    break;
                }
                if (parsed.state == HeadParse::State::refused) {
                    queue_final(owner_.handler_.error(parsed.status, parsed.why));
                    return data.size();
                }
                std::optional<HttpAnswer> early = owner_.handler_.on_head(head, peer_);
                head.authorization = {};
                if (early) {
                    // A body we did not read is skipped if it is small; a large one ends the
                    // connection rather than be read through.
                    bool keep = head.keep_alive && head.content_length <= limits.max_body;
                    if (!keep) {
                        queue_final(*early, head.http10);
                        return data.size();
                    }
                    queue_ready(format_answer(*early, true, head.http10));
                    pos += parsed.size;
                    skip_ = head.content_length;
                    request_begun_ = false;
                    continue;
                }
                if (head.content_length > limits.max_body) {
                    queue_final(owner_.handler_.error(400, "request body too large"), head.http10);
                    return data.size();
                }
                if (head.expect_continue && rest.size() < parsed.size + head.content_length) {
                    queue_ready(std::string(continue_answer()));
                }
                head_size_ = parsed.size;
                head_ = std::move(head);
            }
            std::size_t whole = head_size_ + head_->content_length;
            if (rest.size() < whole) {
                break;
            }
            dispatch(*head_, rest.substr(head_size_, head_->content_length));
            pos += whole;
            bool keep = head_->keep_alive;
            head_.reset();
            request_begun_ = false;
            if (!keep) {
                closing_ = true;
                return data.size();
            }
        }
        return pos;
    }

    void dispatch(const RequestHead& head, std::string_view body) {
        std::uint64_t seq = first_seq_ + slots_.size();
        slots_.push_back(Slot{{}, false, !head.keep_alive});
        bool keep = head.keep_alive;
        bool http10 = head.http10;
        // The work guard keeps the loop running until the answer is back, even at shutdown.
        owner_.handler_.on_request(
            head, body, peer_,
            [self = shared_from_this(), seq, keep, http10,
             work = boost::asio::make_work_guard(owner_.loop_)](HttpAnswer answer) mutable {
                // The hand-over takes the reply's hold on the connection, so that the last
                // hold is let go on the loop and never on the thread that answered.
                HttpServer& owner = self->owner_;
                owner.deliver({std::move(self), seq, format_answer(answer, keep, http10)});
            });
    }

    // On the loop: the answer takes its place; flush() sends it once those before it are in.
    void answered(std::uint64_t seq, std::string text) {
        if (closed_ || seq < first_seq_ || seq - first_seq_ >= slots_.size()) {
            return;
        }
        Slot& slot = slots_[static_cast<std::size_t>(seq - first_seq_)];
        if (slot.ready) {
            return;
        }
        slot.text = std::move(text);
        slot.ready = true;
    }

    void queue_ready(std::string text) { slots_.push_back(Slot{std::move(text), true, false}); }

    void queue_final(const HttpAnswer& answer, bool http10 = false) {
        slots_.push_back(Slot{format_answer(answer, false, http10), true, true});
        closing_ = true;
        head_.reset();
        request_begun_ = false;
        skip_ = 0;
    }

    // Every answer ready at the front goes out in one gathered write.
    void flush() {
        if (writing_ || closed_) {
            return;
        }
        sending_.clear();
        buffers_.clear();
        bool last = false;
        while (!slots_.empty() && slots_.front().ready) {
            sending_.push_back(std::move(slots_.front().text));
            last = slots_.front().last;
            slots_.pop_front();
            ++first_seq_;
            if (last) {
                break;
            }
        }
        if (sending_.empty()) {
            if (peer_done_ && slots_.empty()) {
                close();
            }
            return;
        }
        for (const std::string& text : sending_) {
            buffers_.push_back(boost::asio::buffer(text));
        }
        writing_ = true;
        writing_last_ = last;
        write_began_ = Clock::now();
        boost::asio::async_write(socket_, buffers_,
                                 [self = shared_from_this()](const boost::system::error_code& ec,
                                                             std::size_t) { self->written(ec); });
    }

    void written(const boost::system::error_code& ec) {
        writing_ = false;
        sending_.clear();
        buffers_.clear();
        if (closed_) {
            return;
        }
        if (ec) {
            close();
            return;
        }
        last_activity_ = Clock::now();
        if (writing_last_) {
            linger();
            return;
        }
        if (peer_done_ && slots_.empty()) {
            close();
            return;
        }
        // Requests held back by the bound on answers under way, then whatever came since.
        if (!carry_.empty() && !closing_) {
            carry_.consume(take(carry_.view()));
        }
        flush();
        read_more();
    }

    // The last answer is out: our side is closed, and what the peer still sends is read and
    // dropped until it closes too, so that it reads the answer rather than a reset.
    void linger() {
        writing_last_ = false;
        draining_ = true;
        drain_began_ = Clock::now();
        carry_.clear();
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        if (peer_done_) {
            close();
            return;
        }
        read_more();
    }

    HttpServer& owner_;
    boost::asio::ip::tcp::socket socket_;
    HttpPeer peer_;
    CarryBuffer carry_;
    // The request whose head is in and whose body is awaited; its head is the first
    // head_size_ bytes still carried.
    std::optional<RequestHead> head_;
    std::size_t head_size_ = 0;
    std::size_t skip_ = 0; // body bytes of a request answered from its head, still to drop
    std::deque<Slot> slots_;
    std::uint64_t first_seq_ = 0; // the sequence number of slots_.front()
    std::vector<std::string> sending_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t drained_ = 0;
    Clock::time_point request_began_;
    Clock::time_point write_began_;
    Clock::time_point drain_began_;
    Clock::time_point last_activity_;
    bool request_begun_ = false;
    bool waiting_read_ = false;
    bool writing_ = false;
    bool writing_last_ = false;
    bool closing_ = false;   // an answer that ends the connection is queued
    bool draining_ = false;  // it is sent; the peer's bytes are dropped until it closes
    bool peer_done_ = false; // the peer closed its side
    bool closed_ = false;
};

HttpServer::HttpServer(boost::asio::io_context& loop, HttpHandler& handler, const Limits& limits,
                       ServerStats& stats, Log log)
    : loop_(loop), handler_(handler), limits_(limits),
      acceptor_(loop, limits.descriptor_pause, "HTTP connections", stats, std::move(log)),
      sweep_timer_(loop), scratch_(kScratch) {}

HttpServer::~HttpServer() = default;

bool HttpServer::open(const std::string& address, int port, std::string& error) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(loop_);
    auto found = resolver.resolve(address, std::to_string(port),
                                  boost::asio::ip::tcp::resolver::passive, ec);
    if (!ec && found.empty()) {
        ec = boost::asio::error::host_not_found;
    }
    if (!ec) {
        if (acceptor_.listen(found.begin()->endpoint(), ec)) {
            address_ = address;
            return true;
        }
    }
    error =
        "cannot listen for HTTP on " + address + ":" + std::to_string(port) + ": " + error_text(ec);
    return false;
}

std::string HttpServer::local_address() const {
    return address_ + ":" + std::to_string(acceptor_.local_endpoint().port());
}

void HttpServer::start() {
    BoundedAcceptor::Owner owner;
    owner.open_connections = [this] { return connections_.size(); };
    owner.max = static_cast<std::size_t>(limits_.max_connections);
    owner.max_per_address = static_cast<std::size_t>(limits_.max_per_address);
    owner.take = [this](boost::asio::ip::tcp::socket socket, AddressSlot slot) {
        take(std::move(socket), std::move(slot));
    };
    acceptor_.start(std::move(owner));
    sweep();
}

void HttpServer::deliver(Delivery delivery) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(deliveries_mutex_);
        first = deliveries_.empty();
        deliveries_.push_back(std::move(delivery));
    }
    if (first) {
        boost::asio::post(loop_, [this] { take_deliveries(); });
    }
}

// Every answer first takes its place, then each connection writes what is ready at its front:
// the answers of a batch leave in one write per connection.
void HttpServer::take_deliveries() {
    std::vector<Delivery> taken;
    {
        std::lock_guard<std::mutex> lock(deliveries_mutex_);
        taken.swap(deliveries_);
    }
    for (Delivery& delivery : taken) {
        delivery.connection->answered(delivery.seq, std::move(delivery.text));
    }
    for (const Delivery& delivery : taken) {
        delivery.connection->flush();
    }
}

void HttpServer::take(boost::asio::ip::tcp::socket socket, AddressSlot slot) {
    boost::system::error_code peer_ec;
    auto endpoint = socket.remote_endpoint(peer_ec);
    HttpPeer peer;
    if (peer_ec) {
        peer.address = "?";
        peer.name = "?";
    } else {
        peer.address = endpoint.address().to_string();
        peer.name = peer.address + ":" + std::to_string(endpoint.port());
    }
    auto connection = std::make_shared<HttpConnection>(*this, std::move(socket), std::move(peer));
    connections_.emplace(connection.get(), connection);
    slots_.emplace(connection.get(), std::move(slot));
    connection->start();
}

// One timer for every connection's deadlines, rather than one re-armed per request: a
// deadline is met to within a tick.
void HttpServer::sweep() {
    if (stopped_) {
        return;
    }
    auto now = Clock::now();
    std::vector<std::shared_ptr<HttpConnection>> expired;
    for (const auto& [raw, connection] : connections_) {
        if (connection->expired(now)) {
            expired.push_back(connection);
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

void HttpServer::forget(HttpConnection* connection) {
    auto it = connections_.find(connection);
    if (it == connections_.end()) {
        return;
    }
    // Released after this handler returns, not under the connection's own feet.
    boost::asio::post(loop_, [keep = std::move(it->second)] {});
    connections_.erase(it);
    slots_.erase(connection);
    acceptor_.next();
}

void HttpServer::stop() {
    stopped_ = true;
    acceptor_.stop();
    sweep_timer_.cancel();
    std::vector<std::shared_ptr<HttpConnection>> open;
    for (const auto& entry : connections_) {
        open.push_back(entry.second);
    }
    for (const auto& connection : open) {
        connection->close();
    }
}

} // namespace otpd

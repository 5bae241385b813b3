#include "transport/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <kestro/common/secret.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace otpd {

namespace {

using Clock = HttpServer::Clock;
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

// Bytes a closing connection reads and throws away so that the peer, still sending a body we
// refused, gets our answer instead of a reset.
constexpr std::size_t kMaxDrain = 1 << 20;
constexpr std::size_t kScratch = 64 * 1024;

bool would_block(const boost::system::error_code& ec) {
    return is_system_error(ec) && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

bool is_eof(const boost::system::error_code& ec) {
    return &ec.category() == &boost::asio::error::get_misc_category() &&
           ec.value() == boost::asio::error::eof;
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

// One peer, touched on the loop only: what its requests and answers are, whatever carries
// them. The stream underneath (plain TCP or TLS) is the subclass's; what a read brings is
// handed to on_bytes(), and flush() hands the subclass every answer ready at the front.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(HttpServer& owner, HttpPeer peer)
        : owner_(owner), peer_(std::move(peer)), reader_(owner.limits_.head) {}
    virtual ~HttpConnection() = default;

    virtual void start() = 0;

    // True when a deadline has passed: a request not whole within the frame time from its
    // first byte, an answer not taken by the peer within it, a closing peer that does not
    // close, or a kept-alive connection idle too long (shorter for one not yet proven).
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
        const auto idle =
            proven_ ? owner_.limits_.idle_timeout : std::min(frame, owner_.limits_.idle_timeout);
        return slots_.empty() && !writing_ && now - last_activity_ > idle;
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        close_stream();
        carry_.clear();
        slots_.clear();
        owner_.connections_.forget(this);
    }

  protected:
    friend class HttpServer;

    // One answer in request order; `last` ends the connection once it is sent.
    struct Slot {
        std::string text;
        bool ready = false;
        bool last = false;
    };

    // Reads what the stream has, hands it to on_bytes() and waits for more while
    // wants_read().
    virtual void read_more() = 0;
    // Writes every text of `sending_` in order; then written().
    virtual void send() = 0;
    // The last answer is out: ends our side and drops what the peer still sends.
    virtual void end_sending() = 0;
    virtual void close_stream() = 0;

    bool wants_read() const {
        if (closed_ || peer_done_ || waiting_read_ || writing_last_) {
            return false;
        }
        return draining_ || (!closing_ && slots_.size() < owner_.limits_.max_in_flight);
    }

    // The peer closed its side or the connection broke. A peer that sent its requests and
    // then shut down its side still gets the answers.
    void peer_ended(bool eof) {
        peer_done_ = true;
        if (!eof || draining_ || (slots_.empty() && !writing_)) {
            close();
        }
    }

    void on_bytes(char* bytes, std::size_t count) {
        last_activity_ = Clock::now();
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
        while (!closing_ && slots_.size() < limits.max_in_flight && pos < data.size()) {
            if (!request_begun_) {
                request_begun_ = true;
                request_began_ = Clock::now();
            }
            std::size_t used = 0;
            RequestReader::Event event = reader_.put(data.substr(pos), used);
            pos += used;
            switch (event) {
            case RequestReader::Event::more:
                // Nothing of a request yet (stray CRLFs) is no request under way.
                request_begun_ = reader_.started();
                return pos;
            case RequestReader::Event::refused:
                queue_final(owner_.handler_.error(reader_.status(), reader_.why()),
                            reader_.head().http10);
                return data.size();
            case RequestReader::Event::head:
                if (!on_head(pos == data.size())) {
                    return data.size();
                }
                // A request without a body is whole with its head, and no byte after it may
                // ever come to ask the reader again: it is served now.
                if (pos == data.size() && !skipped_ && !reader_.head().chunked &&
                    reader_.head().content_length == 0) {
                    std::size_t none = 0;
                    if (reader_.put({}, none) == RequestReader::Event::request && !on_request()) {
                        return data.size();
                    }
                }
                break;
            case RequestReader::Event::request:
                if (!on_request()) {
                    return data.size();
                }
                break;
            }
        }
        return pos;
    }

    // The head is in: an answer from it, the body skipped (a large or unframed one ends the
    // connection rather than be read through); or on to the body. False once the connection
    // is to end.
    bool on_head(bool nothing_after) {
        const HttpServer::Limits& limits = owner_.limits_;
        RequestHead& head = reader_.head();
        std::optional<HttpAnswer> early = owner_.handler_.on_head(head, peer_);
        proven_ = proven_ || head.authenticated;
        if (early) {
            skipped_ = true;
            bool keep = head.keep_alive && !head.chunked && head.content_length <= limits.max_body;
            if (!keep) {
                queue_final(*early, head.http10, head.head_only);
                return false;
            }
            queue_ready(format_answer(*early, true, head.http10, head.head_only));
            reader_.skip_body();
            return true;
        }
        skipped_ = false;
        if (head.content_length > limits.max_body) {
            queue_final(owner_.handler_.error(413, "request body too large"), head.http10);
            return false;
        }
        // A client that waits before sending its body is told to go on; one that sent some of
        // it already is not waiting.
        if (head.expect_continue && nothing_after && (head.chunked || head.content_length > 0)) {
            queue_ready(std::string(continue_answer()));
        }
        return true;
    }

    bool on_request() {
        const RequestHead& head = reader_.head();
        bool keep = head.keep_alive;
        if (!skipped_) {
            dispatch(head, reader_.body());
        }
        reader_.next();
        request_begun_ = false;
        if (!keep) {
            closing_ = true;
            return false;
        }
        return true;
    }

    void dispatch(const RequestHead& head, std::string_view body) {
        std::uint64_t seq = first_seq_ + slots_.size();
        slots_.push_back(Slot{{}, false, !head.keep_alive});
        bool keep = head.keep_alive;
        bool http10 = head.http10;
        bool head_only = head.head_only;
        // The work guard keeps the loop running until the answer is back, even at shutdown.
        owner_.handler_.on_request(
            head, body, peer_,
            [self = shared_from_this(), seq, keep, http10, head_only,
             work = boost::asio::make_work_guard(owner_.loop_)](HttpAnswer answer) mutable {
                // The hand-over takes the reply's hold on the connection, so that the last
                // hold is let go on the loop and never on the thread that answered.
                HttpServer& owner = self->owner_;
                owner.deliver(
                    {std::move(self), seq, format_answer(answer, keep, http10, head_only)});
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

    void queue_final(const HttpAnswer& answer, bool http10 = false, bool head_only = false) {
        slots_.push_back(Slot{format_answer(answer, false, http10, head_only), true, true});
        closing_ = true;
        request_begun_ = false;
    }

    // Every answer ready at the front goes out in one write.
    void flush() {
        if (writing_ || closed_) {
            return;
        }
        sending_.clear();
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
        writing_ = true;
        writing_last_ = last;
        write_began_ = Clock::now();
        send();
    }

    void written(const boost::system::error_code& ec) {
        writing_ = false;
        sending_.clear();
        if (closed_) {
            return;
        }
        if (ec) {
            close();
            return;
        }
        last_activity_ = Clock::now();
        if (writing_last_) {
            writing_last_ = false;
            draining_ = true;
            drain_began_ = Clock::now();
            carry_.clear();
            end_sending();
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

    HttpServer& owner_;
    HttpPeer peer_;
    CarryBuffer carry_;
    RequestReader reader_;
    std::deque<Slot> slots_;
    std::uint64_t first_seq_ = 0; // the sequence number of slots_.front()
    std::vector<std::string> sending_;
    std::size_t drained_ = 0;
    Clock::time_point request_began_;
    Clock::time_point write_began_;
    Clock::time_point drain_began_;
    Clock::time_point last_activity_ = Clock::now();
    bool request_begun_ = false;
    bool skipped_ = false; // the current request was answered from its head
    bool proven_ = false;  // an authenticated request came on this connection
    bool waiting_read_ = false;
    bool writing_ = false;
    bool writing_last_ = false;
    bool closing_ = false;   // an answer that ends the connection is queued
    bool draining_ = false;  // it is sent; the peer's bytes are dropped until it closes
    bool peer_done_ = false; // the peer closed its side
    bool closed_ = false;
};

// Plain TCP. The socket is non-blocking and read only when the loop says it is readable, into
// the server's shared scratch buffer, so an idle connection holds no buffer; every answer
// ready goes out in one gathered write.
class PlainConnection final : public HttpConnection {
  public:
    PlainConnection(HttpServer& owner, tcp::socket socket, HttpPeer peer)
        : HttpConnection(owner, std::move(peer)), socket_(std::move(socket)) {}

    void start() override {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        // Each answer is one write; nothing is gained by holding it back for the peer's ACK.
        socket_.set_option(tcp::no_delay(true), ignored);
        last_activity_ = Clock::now();
        read_more();
    }

  private:
    // Reads until the socket has nothing more, then waits to be told it has. A full read may
    // leave bytes behind and the loop reports readiness once per arrival, so only a short one
    // ends the round.
    void read_more() override {
        std::vector<char>& scratch = owner_.scratch_;
        while (wants_read()) {
            boost::system::error_code ec;
            std::size_t n = socket_.read_some(boost::asio::buffer(scratch), ec);
            if (would_block(ec)) {
                wait_readable();
                return;
            }
            if (ec) {
                peer_ended(is_eof(ec));
                return;
            }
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
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), this](const boost::system::error_code& ec) {
                               waiting_read_ = false;
                               if (!ec && !closed_) {
                                   read_more();
                               }
                           });
    }

    void send() override {
        buffers_.clear();
        for (const std::string& text : sending_) {
            buffers_.push_back(boost::asio::buffer(text));
        }
        boost::asio::async_write(
            socket_, buffers_,
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t) {
                buffers_.clear();
                written(ec);
            });
    }

    // Our side is closed, and what the peer still sends is read and dropped until it closes
    // too, so that it reads the answer rather than a reset.
    void end_sending() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (peer_done_) {
            close();
            return;
        }
        read_more();
    }

    void close_stream() override {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    std::vector<boost::asio::const_buffer> buffers_;
};

// TLS over TCP (asio::ssl on OpenSSL). The handshake comes first, under the deadline of a
// connection not yet proven; a peer that speaks plain HTTP instead is told so in plain HTTP.
// The TLS stream (asio's 17 KiB buffers each way and OpenSSL's state) is made only once the
// peer's first byte says a handshake begins, so a silent peer costs no more than on the plain
// port. TLS writes one record per buffer, so the answers ready are joined into one buffer.
class TlsConnection final : public HttpConnection {
  public:
    TlsConnection(HttpServer& owner, tcp::socket socket, HttpPeer peer,
                  std::shared_ptr<ssl::context> context)
        : HttpConnection(owner, std::move(peer)), context_(std::move(context)),
          socket_(std::move(socket)) {}

    ~TlsConnection() override {
        if (buffer_) {
            kestro::Wipe(buffer_.get(), kTlsRead);
        }
    }

    void start() override {
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        last_activity_ = Clock::now();
        waiting_read_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this(), this](const boost::system::error_code& ec) {
                               waiting_read_ = false;
                               if (!ec && !closed_) {
                                   first_bytes();
                               }
                           });
    }

  private:
    static constexpr std::size_t kTlsRead = 4096;

    // A TLS connection begins with a handshake record (0x16); anything else is a peer that
    // took this port for plain HTTP.
    void first_bytes() {
        char first = 0;
        boost::system::error_code ec;
        std::size_t n =
            socket_.receive(boost::asio::buffer(&first, 1), tcp::socket::message_peek, ec);
        if (ec || n == 0) {
            close();
            return;
        }
        if (first != 0x16) {
            plain_refusal();
            return;
        }
        stream_.emplace(std::move(socket_), *context_);
        stream_->async_handshake(
            ssl::stream_base::server,
            [self = shared_from_this(), this](const boost::system::error_code& handshake_ec) {
                if (closed_) {
                    return;
                }
                if (handshake_ec) {
                    close();
                    return;
                }
                handshaken_ = true;
                buffer_ = std::make_unique<char[]>(kTlsRead);
                read_more();
            });
    }

    void plain_refusal() {
        HttpAnswer answer =
            owner_.handler_.error(400, "this port speaks HTTPS: use an https:// URL");
        plain_ = format_answer(answer, false, false);
        boost::asio::async_write(
            socket_, boost::asio::buffer(plain_),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t) {
                if (ec || closed_) {
                    close();
                    return;
                }
                draining_ = true;
                drain_began_ = Clock::now();
                boost::system::error_code ignored;
                socket_.shutdown(tcp::socket::shutdown_send, ignored);
                drain_plain();
            });
    }

    void drain_plain() {
        waiting_read_ = true;
        socket_.async_read_some(
            boost::asio::buffer(drop_),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t n) {
                waiting_read_ = false;
                drained_ += n;
                if (ec || closed_ || drained_ > kMaxDrain) {
                    close();
                    return;
                }
                drain_plain();
            });
    }

    void read_more() override {
        if (!handshaken_ || !wants_read()) {
            return;
        }
        waiting_read_ = true;
        stream_->async_read_some(
            boost::asio::buffer(buffer_.get(), kTlsRead),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t n) {
                waiting_read_ = false;
                if (closed_) {
                    return;
                }
                if (ec) {
                    peer_ended(is_eof(ec) || ec == ssl::error::stream_truncated);
                    return;
                }
                on_bytes(buffer_.get(), n);
                read_more();
            });
    }

    void send() override {
        joined_.clear();
        for (const std::string& text : sending_) {
            joined_ += text;
        }
        boost::asio::async_write(
            *stream_, boost::asio::buffer(joined_),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t) {
                joined_.clear();
                written(ec);
            });
    }

    // close_notify, then the peer's; the drain deadline ends a peer that never answers it.
    void end_sending() override {
        stream_->async_shutdown(
            [self = shared_from_this(), this](const boost::system::error_code&) { close(); });
    }

    void close_stream() override {
        boost::system::error_code ignored;
        tcp::socket& socket = stream_ ? stream_->next_layer() : socket_;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    std::shared_ptr<ssl::context> context_;
    tcp::socket socket_; // until the handshake begins
    std::optional<ssl::stream<tcp::socket>> stream_;
    std::unique_ptr<char[]> buffer_; // from the handshake on
    std::string joined_;
    std::string plain_;
    char drop_[512];
    bool handshaken_ = false;
};

namespace {

// "ADDRESS:PORT", with an IPv6 address in brackets so that its colons stay apart from the port's.
std::string address_and_port(const boost::asio::ip::address& address, unsigned short port) {
    std::string text = address.to_string();
    if (address.is_v6()) {
        text = "[" + text + "]";
    }
    return text + ":" + std::to_string(port);
}

} // namespace

HttpServer::HttpServer(boost::asio::io_context& loop, HttpHandler& handler, const Limits& limits,
                       ServerStats& stats, Log log)
    : loop_(loop), handler_(handler), limits_(limits),
      acceptor_(loop, limits.descriptor_pause, "HTTP connections", stats, std::move(log)),
      connections_(loop, acceptor_), scratch_(kScratch) {
    // One bound on bodies, however they are framed.
    limits_.head.max_body = limits.max_body;
}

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
    bool v6 = address.find(':') != std::string::npos;
    error = "cannot listen for HTTP on " + (v6 ? "[" + address + "]" : address) + ":" +
            std::to_string(port) + ": " + error_text(ec);
    return false;
}

std::string HttpServer::local_address() const {
    auto port = acceptor_.local_endpoint().port();
    boost::system::error_code ec;
    auto literal = boost::asio::ip::make_address(address_, ec);
    return ec ? address_ + ":" + std::to_string(port) : address_and_port(literal, port);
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
    connections_.sweep();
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

void HttpServer::take(tcp::socket socket, AddressSlot slot) {
    boost::system::error_code peer_ec;
    auto endpoint = socket.remote_endpoint(peer_ec);
    HttpPeer peer;
    if (peer_ec) {
        peer.address = "?";
        peer.name = "?";
    } else {
        boost::asio::ip::address address = endpoint.address();
        // An IPv4 peer on a dual-stack socket is counted and logged as the IPv4 address it is.
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
        }
        peer.address = address.to_string();
        peer.name = address_and_port(address, endpoint.port());
    }
    std::shared_ptr<HttpConnection> connection;
    if (tls_) {
        connection =
            std::make_shared<TlsConnection>(*this, std::move(socket), std::move(peer), tls_);
    } else {
        connection = std::make_shared<PlainConnection>(*this, std::move(socket), std::move(peer));
    }
    connections_.add(connection, std::move(slot));
    connection->start();
}

void HttpServer::use_tls(std::shared_ptr<boost::asio::ssl::context> context) {
    tls_ = std::move(context);
}

void HttpServer::stop() {
    acceptor_.stop();
    connections_.close_all();
}

} // namespace otpd

#include "transport/radsec_listener.h"

#include "protocol/radius_packet.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <kestro/common/secret.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <optional>

namespace otpd {

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

// RFC 6614 §2.3: over TLS the secret is this word; the TLS session is what protects the packets.
constexpr const char* kRadsecSecret = "radsec";

// The subject CN of the peer's certificate, or nothing.
std::string peer_common_name(SSL* session) {
    X509* cert = SSL_get0_peer_certificate(session);
    if (cert == nullptr) {
        return {};
    }
    char name[256] = {};
    int size = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                                         static_cast<int>(sizeof name));
    return size > 0 ? std::string(name, static_cast<std::size_t>(size)) : std::string();
}

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

} // namespace

// One peer, touched on the loop only: the handshake, then frames in and answers out.
class RadsecConnection : public std::enable_shared_from_this<RadsecConnection> {
  public:
    RadsecConnection(RadsecListener& owner, tcp::socket socket,
                     std::shared_ptr<ssl::context> context, std::uint64_t number)
        : owner_(owner), context_(std::move(context)), socket_(std::move(socket)), number_(number) {
        boost::system::error_code ec;
        auto endpoint = socket_.remote_endpoint(ec);
        if (!ec) {
            address_ = unmapped(endpoint.address());
            peer_ = describe_endpoint(endpoint);
        } else {
            peer_ = "?";
        }
    }

    ~RadsecConnection() {
        kestro::Wipe(buffer_.data(), buffer_.size());
        kestro::Wipe(carry_);
    }

    void start() {
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        began_ = last_activity_ = Clock::now();
        // The TLS stream (asio's buffers each way and OpenSSL's state) is made once the peer
        // sends its first bytes, so that a silent peer costs no more than its socket until the
        // handshake deadline ends it, as on the API's port.
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                    this](const boost::system::error_code& ec) {
            if (closed_) {
                return;
            }
            if (ec) {
                close();
                return;
            }
            stream_.emplace(std::move(socket_), *context_);
            stream_->async_handshake(ssl::stream_base::server,
                                     [self, this](const boost::system::error_code& handshake_ec) {
                                         on_handshake(handshake_ec);
                                     });
        });
    }

    bool expired(Clock::time_point now) const {
        if (closed_) {
            return false;
        }
        const RadsecListener::Limits& limits = owner_.limits_;
        if (!client_) {
            return now - began_ > limits.handshake_timeout;
        }
        if (writing_ && now - write_began_ > limits.frame_timeout) {
            return true;
        }
        if (!carry_.empty()) {
            return now - frame_began_ > limits.frame_timeout;
        }
        return in_flight_ == 0 && !writing_ && now - last_activity_ > limits.idle_timeout;
    }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        boost::system::error_code ignored;
        tcp::socket& socket = stream_ ? stream_->next_layer() : socket_;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        kestro::Wipe(carry_);
        carry_.clear();
        owner_.connections_.forget(this);
    }

  private:
    void on_handshake(const boost::system::error_code& ec) {
        if (closed_) {
            return;
        }
        if (ec) {
            // Most often a certificate that does not chain to the CA, or none: told once per
            // kind in the folded log, and the connection closed without a word.
            ++owner_.stats_.radsec_refused;
            owner_.log_(Severity::warning,
                        "RadSec peer " + peer_ + " refused in the TLS handshake: " + ec.message());
            close();
            return;
        }
        // The clients file's line for the address names the peer where there is one; else the
        // certificate's CN, which the CA vouched for.
        std::string name;
        if (owner_.clients_) {
            if (const RadiusClient* line = owner_.clients_->match(address_)) {
                name = line->name;
            }
        }
        if (name.empty()) {
            name = peer_common_name(stream_->native_handle());
        }
        if (name.empty()) {
            name = address_.to_string();
        }
        auto client = std::make_shared<RadiusClient>();
        client->network = address_;
        client->prefix = address_.is_v4() ? 32 : 128;
        client->secret = kestro::Secret(kRadsecSecret);
        client->name = std::move(name);
        // Signed or not, the TLS session already proves where a packet came from and that
        // nobody changed it, which is all a Message-Authenticator adds over UDP; one that is
        // there is still checked, and Status-Server still needs one.
        client->require_message_authenticator = false;
        client_ = std::move(client);
        last_activity_ = Clock::now();
        read_more();
    }

    bool wants_read() const {
        return !closed_ && !reading_ && in_flight_ < owner_.limits_.max_in_flight;
    }

    void read_more() {
        if (!wants_read()) {
            return;
        }
        reading_ = true;
        stream_->async_read_some(
            boost::asio::buffer(buffer_),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t n) {
                reading_ = false;
                if (!carried(ec)) {
                    return;
                }
                if (carry_.empty()) {
                    frame_began_ = last_activity_;
                }
                carry_.append(buffer_.data(), n);
                kestro::Wipe(buffer_.data(), n);
                take_frames();
                read_more();
            });
    }

    // Every whole frame in what was read, up to the bound on requests being decided.
    void take_frames() {
        taking_ = true;
        std::size_t used = 0;
        while (!closed_ && in_flight_ < owner_.limits_.max_in_flight) {
            std::string_view rest(carry_.data() + used, carry_.size() - used);
            bool bad = false;
            std::size_t length = radius::frame_length(rest, bad);
            if (bad) {
                // A length field outside what a packet may be: nothing after it can be found
                // again, so the connection ends.
                owner_.requests_.drop_malformed(*client_);
                taking_ = false;
                close();
                return;
            }
            if (length == 0 || rest.size() < length) {
                break;
            }
            ++in_flight_;
            std::weak_ptr<RadsecConnection> weak = weak_from_this();
            owner_.requests_.handle(rest.substr(0, length),
                                    {.origin = "tls#" + std::to_string(number_),
                                     .address = address_.to_string(),
                                     .client = client_},
                                    [weak](std::string reply) {
                                        if (auto self = weak.lock()) {
                                            self->answered(std::move(reply));
                                        }
                                    });
            used += length;
        }
        taking_ = false;
        if (closed_) {
            return;
        }
        if (used > 0) {
            kestro::Wipe(carry_.data(), used);
            carry_.erase(0, used);
            frame_began_ = Clock::now();
        }
    }

    void answered(std::string reply) {
        --in_flight_;
        if (closed_) {
            return;
        }
        last_activity_ = Clock::now();
        if (!reply.empty()) {
            outbox_ += reply;
            flush();
        }
        // Frames held back by the bound, then whatever comes next; an answer made while the
        // frames are being taken leaves that to the loop taking them.
        if (!taking_) {
            take_frames();
            read_more();
        }
    }

    // Every answer waiting goes out in one write.
    void flush() {
        if (writing_ || closed_ || outbox_.empty()) {
            return;
        }
        writing_ = true;
        write_began_ = Clock::now();
        sending_.swap(outbox_);
        boost::asio::async_write(
            *stream_, boost::asio::buffer(sending_),
            [self = shared_from_this(), this](const boost::system::error_code& ec, std::size_t) {
                writing_ = false;
                sending_.clear();
                if (carried(ec)) {
                    flush();
                }
            });
    }

    // After a read or a write: whether the connection goes on. One closed meanwhile does not,
    // nor one whose stream failed, which is closed now; else its idle time starts again.
    bool carried(const boost::system::error_code& ec) {
        if (closed_) {
            return false;
        }
        if (ec) {
            close();
            return false;
        }
        last_activity_ = Clock::now();
        return true;
    }

    RadsecListener& owner_;
    std::shared_ptr<ssl::context> context_;
    tcp::socket socket_; // until the peer's first bytes
    std::optional<ssl::stream<tcp::socket>> stream_;
    std::uint64_t number_;
    boost::asio::ip::address address_;
    std::string peer_;
    // Set by the handshake: who the peer is, with the secret of the stream.
    std::shared_ptr<const RadiusClient> client_;
    // The hidden passwords' secret is public here, so what was read is wiped as it is used.
    std::array<char, radius::kMaxPacket> buffer_{};
    std::string carry_;
    std::string outbox_;
    std::string sending_;
    std::size_t in_flight_ = 0;
    Clock::time_point began_;
    Clock::time_point frame_began_;
    Clock::time_point write_began_;
    Clock::time_point last_activity_;
    bool reading_ = false;
    bool taking_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

RadsecListener::RadsecListener(boost::asio::io_context& loop, RadiusRequests& requests,
                               std::shared_ptr<const RadiusClients> clients, const Limits& limits,
                               ServerStats& stats, Log log)
    : requests_(requests), clients_(std::move(clients)), limits_(limits), stats_(stats), log_(log),
      acceptor_(loop, limits.descriptor_pause, "RadSec connections", stats, log),
      connections_(loop, acceptor_) {}

RadsecListener::~RadsecListener() {
    stop();
}

bool RadsecListener::open(const std::string& address, int port, std::string& error) {
    boost::asio::ip::address ip;
    if (!parse_listen_address(address, ip, error)) {
        error = "--radsec-listen " + error;
        return false;
    }
    boost::system::error_code ec;
    if (!acceptor_.listen({ip, static_cast<unsigned short>(port)}, ec)) {
        error = "cannot listen for RadSec on " +
                describe_endpoint({ip, static_cast<unsigned short>(port)}) + ": " + error_text(ec);
        return false;
    }
    return true;
}

std::string RadsecListener::local_address() const {
    return describe_endpoint(acceptor_.local_endpoint());
}

void RadsecListener::use_tls(std::shared_ptr<boost::asio::ssl::context> context) {
    tls_ = std::move(context);
}

void RadsecListener::use_clients(std::shared_ptr<const RadiusClients> clients) {
    clients_ = std::move(clients);
}

void RadsecListener::start() {
    BoundedAcceptor::Owner owner;
    owner.open_connections = [this] { return connections_.size(); };
    owner.max = static_cast<std::size_t>(limits_.max_connections);
    owner.max_per_address = static_cast<std::size_t>(limits_.max_per_address);
    owner.take = [this](tcp::socket socket, AddressSlot slot) {
        take(std::move(socket), std::move(slot));
    };
    acceptor_.start(std::move(owner));
    connections_.sweep();
}

void RadsecListener::take(tcp::socket socket, AddressSlot slot) {
    auto connection =
        std::make_shared<RadsecConnection>(*this, std::move(socket), tls_, ++next_number_);
    connections_.add(connection, std::move(slot));
    connection->start();
}

void RadsecListener::stop() {
    if (connections_.stopped()) {
        return;
    }
    acceptor_.stop();
    connections_.close_all();
}

} // namespace otpd

#include "transport/radius_listener.h"

#include "protocol/radius_packet.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <openssl/rand.h>

#include <ctime>
#include <utility>

namespace otpd {

namespace {

namespace ip = boost::asio::ip;
using radius::Attr;
using radius::Attribute;
using radius::Code;
using Clock = std::chrono::steady_clock;

Attribute text(Attr type, std::string value) {
    return {static_cast<std::uint8_t>(type), std::move(value)};
}

std::string utc(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// The Reply-Message: the API's word for the outcome, and until when a lock holds.
std::string reason_of(const VerifyJob& job) {
    Outcome outcome = job.outcome();
    if (outcome == Outcome::ok) {
        return "accepted";
    }
    std::string reason(name_of(outcome));
    if (outcome == Outcome::locked && job.decision.next.locked_until > 0) {
        reason += " until " + utc(job.decision.next.locked_until);
    }
    return reason;
}

// What the gear calls itself: its NAS-Identifier, else its NAS-IP-Address.
std::string nas_of(const radius::Packet& packet) {
    if (const Attribute* id = packet.find(Attr::nas_identifier)) {
        return id->value;
    }
    if (const Attribute* a = packet.find(Attr::nas_ip_address); a && a->value.size() == 4) {
        ip::address_v4::bytes_type b{};
        std::copy(a->value.begin(), a->value.end(), b.begin());
        return ip::address_v4(b).to_string();
    }
    if (const Attribute* a = packet.find(Attr::nas_ipv6_address); a && a->value.size() == 16) {
        ip::address_v6::bytes_type b{};
        std::copy(a->value.begin(), a->value.end(), b.begin());
        return ip::address_v6(b).to_string();
    }
    return {};
}

std::string address_text(const ip::udp::endpoint& endpoint) {
    ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

} // namespace

RadiusListener::RadiusListener(boost::asio::io_context& loop, Verifier& verifier,
                               std::shared_ptr<const RadiusClients> clients, const Limits& limits,
                               ServerStats& stats, Log log, AuditSink audit,
                               const ReadinessProbe* readiness)
    : loop_(loop), verifier_(verifier), clients_(std::move(clients)), limits_(limits),
      stats_(stats), log_(std::move(log)), audit_(std::move(audit)), readiness_(readiness),
      socket_(loop) {}

RadiusListener::~RadiusListener() {
    alive_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

bool RadiusListener::open(const std::string& address, int port, std::string& error) {
    boost::system::error_code ec;
    auto ip_address = ip::make_address(address, ec);
    if (ec) {
        error = "--radius-listen " + address + " is not an IPv4 or IPv6 address";
        return false;
    }
    ip::udp::endpoint endpoint(ip_address, static_cast<unsigned short>(port));
    socket_.open(endpoint.protocol(), ec);
    if (!ec && ip_address.is_v6()) {
        // "::" takes IPv4 peers too, as the TCP ports do.
        socket_.set_option(ip::v6_only(false), ec);
    }
    if (!ec) {
        socket_.bind(endpoint, ec);
    }
    if (!ec) {
        socket_.non_blocking(true, ec);
    }
    if (ec) {
        error = "cannot listen for RADIUS on " + address + " port " + std::to_string(port) + ": " +
                ec.message();
        socket_.close(ec);
        return false;
    }
    return true;
}

std::string RadiusListener::local_address() const {
    boost::system::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    if (ec) {
        return {};
    }
    std::string host = endpoint.address().to_string();
    if (endpoint.address().is_v6()) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(endpoint.port());
}

void RadiusListener::start() {
    receive();
}

void RadiusListener::stop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void RadiusListener::use_clients(std::shared_ptr<const RadiusClients> clients) {
    clients_ = std::move(clients);
}

void RadiusListener::receive() {
    socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& ec, std::size_t size) {
                                   if (ec == boost::asio::error::operation_aborted ||
                                       !socket_.is_open()) {
                                       return;
                                   }
                                   if (!ec) {
                                       on_datagram(size);
                                   }
                                   receive();
                               });
}

void RadiusListener::drop(RadiusDrop why, const RadiusClient* client) {
    ++stats_.radius_drops[static_cast<std::size_t>(why)];
    if (client) {
        count(client->name, &RadiusClientCounts::drops);
    }
}

void RadiusListener::count(const std::string& client, std::uint64_t RadiusClientCounts::*what) {
    std::lock_guard lock(stats_.radius_clients_lock);
    ++(stats_.radius_clients[client].*what);
}

void RadiusListener::send(const std::string& bytes, const ip::udp::endpoint& to) {
    boost::system::error_code ec;
    // A full send buffer loses the answer as the network would; the client retransmits.
    socket_.send_to(boost::asio::buffer(bytes), to, 0, ec);
}

void RadiusListener::forget_expired(Clock::time_point now) {
    while (!expiry_.empty() && expiry_.front().first <= now) {
        auto found = remembered_.find(expiry_.front().second);
        // Only an answered entry whose own time it is: one still being decided stays.
        if (found != remembered_.end() && found->second.expires <= now &&
            !found->second.reply.empty()) {
            remembered_.erase(found);
        }
        expiry_.pop_front();
    }
}

void RadiusListener::on_datagram(std::size_t size) {
    const std::string_view datagram(buffer_.data(), size);
    const RadiusClient* client = clients_->match(sender_.address());
    if (!client) {
        drop(RadiusDrop::unknown_client);
        return;
    }
    radius::ParseError why{};
    auto packet = radius::parse(datagram, why);
    if (!packet) {
        drop(RadiusDrop::malformed, client);
        return;
    }
    const auto code = static_cast<Code>(packet->code);
    if (code == Code::accounting_request) {
        drop(RadiusDrop::accounting, client);
        return;
    }
    if (code != Code::access_request && code != Code::status_server) {
        drop(RadiusDrop::malformed, client);
        return;
    }
    const std::string_view secret = client->secret.text();
    // Status-Server must be signed whatever the client (RFC 5997 §3).
    const bool signed_request = packet->has(Attr::message_authenticator);
    if (signed_request && !radius::message_authenticator_valid(datagram, secret)) {
        drop(RadiusDrop::bad_message_authenticator, client);
        return;
    }
    if (!signed_request && (client->require_message_authenticator || code == Code::status_server)) {
        drop(RadiusDrop::no_message_authenticator, client);
        return;
    }

    const Clock::time_point now = Clock::now();
    forget_expired(now);
    std::string key = address_text(sender_) + '/' + std::to_string(sender_.port()) + '/' +
                      std::to_string(packet->id) + '/';
    key.append(reinterpret_cast<const char*>(packet->authenticator.data()),
               packet->authenticator.size());
    if (auto seen = remembered_.find(key); seen != remembered_.end()) {
        ++stats_.radius_duplicates;
        // Still being decided: its answer goes out once, when it is.
        if (!seen->second.reply.empty()) {
            send(seen->second.reply, sender_);
        }
        return;
    }

    if (code == Code::status_server) {
        // Not ready (the database does not answer, the audit log cannot be written): silence,
        // so that a front marks us dead and asks another server.
        std::string why_not;
        if (readiness_ && !readiness_->ready(why_not)) {
            drop(RadiusDrop::unanswered, client);
            return;
        }
        send(radius::reply(Code::access_accept, *packet, {}, secret), sender_);
        return;
    }
    const Attribute* user = packet->find(Attr::user_name);
    auto reject = [&](std::string message) {
        // Refused before any decision: the record says so, and nothing goes out without it.
        AuditEvent line{.event = AuditKind::verify,
                        .user = user ? user->value : std::string(),
                        .outcome = Outcome::malformed,
                        .peer = address_text(sender_),
                        .client = client->name,
                        .nas = nas_of(*packet),
                        .detail = message};
        if (!audit(audit_, line)) {
            drop(RadiusDrop::unanswered, client);
            return;
        }
        std::string bytes = radius::reply(Code::access_reject, *packet,
                                          {text(Attr::reply_message, message)}, secret);
        ++stats_.radius_rejects;
        count(client->name, &RadiusClientCounts::rejects);
        send(bytes, sender_);
        remembered_[key] = {bytes, now + limits_.duplicate_window};
        expiry_.emplace_back(now + limits_.duplicate_window, key);
    };
    // A CHAP or MS-CHAP hash proves knowing a password the server holds; a passcode is not
    // held, only checked, so it cannot be checked from one.
    if (packet->has(Attr::chap_password) || packet->has_ms_chap() ||
        packet->has(Attr::eap_message)) {
        reject("PAP is needed: a passcode cannot be checked from a CHAP, MS-CHAP or EAP exchange");
        return;
    }
    const Attribute* hidden = packet->find(Attr::user_password);
    if (!user || user->value.empty() || !hidden) {
        reject("User-Name and a PAP User-Password are needed");
        return;
    }
    auto password = radius::reveal_password(hidden->value, secret, packet->authenticator);
    if (!password) {
        drop(RadiusDrop::malformed, client);
        return;
    }
    while (!challenge_expiry_.empty() && challenge_expiry_.front().first <= now) {
        auto found = challenges_.find(challenge_expiry_.front().second);
        if (found != challenges_.end() && found->second.expires <= now) {
            challenges_.erase(found);
        }
        challenge_expiry_.pop_front();
    }
    if (const Attribute* state = packet->find(Attr::state)) {
        // The answer to one of our challenges, once: by the same user through the same client.
        auto found = challenges_.find(state->value);
        if (found == challenges_.end() || found->second.user != user->value ||
            found->second.client != client->name) {
            reject("the passcode's challenge has expired or is not this user's: log in again");
            return;
        }
        challenges_.erase(found);
    } else if (password->empty()) {
        // A VPN client asking for the second factor on its own: ask for the passcode.
        if (challenges_.size() >= limits_.max_challenges) {
            drop(RadiusDrop::overloaded, client);
            return;
        }
        std::string state(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(state.data()), static_cast<int>(state.size()));
        const auto expires = now + limits_.challenge_lifetime;
        challenges_[state] = {user->value, client->name, expires};
        challenge_expiry_.emplace_back(expires, state);
        std::string bytes = radius::reply(
            Code::access_challenge, *packet,
            {text(Attr::state, state), text(Attr::reply_message, "Passcode:")}, secret);
        ++stats_.radius_challenges;
        count(client->name, &RadiusClientCounts::challenges);
        send(bytes, sender_);
        remembered_[key] = {bytes, now + limits_.duplicate_window};
        expiry_.emplace_back(now + limits_.duplicate_window, key);
        return;
    }
    if (pending_ >= limits_.max_pending || remembered_.size() >= limits_.max_remembered) {
        drop(RadiusDrop::overloaded, client);
        return;
    }

    // Held until answered: the request's Proxy-State and authenticator, and the clients table
    // that holds its secret, which a re-read may replace meanwhile.
    auto request = std::make_shared<radius::Packet>(std::move(*packet));
    auto table = clients_;
    const ip::udp::endpoint to = sender_;
    std::weak_ptr<bool> alive = alive_;
    // Called on the verifier's thread, possibly after the listener went: it touches nothing of
    // the listener there, and on the loop only while the listener lives.
    boost::asio::io_context& loop = loop_;
    auto done = [this, &loop, alive, request, table, client, key, to](const Job& decided) {
        const auto& job = std::get<VerifyJob>(decided);
        std::string bytes;
        if (job.found != Lookup::failed) {
            bytes =
                radius::reply(job.accepted() ? Code::access_accept : Code::access_reject, *request,
                              {text(Attr::reply_message, reason_of(job))}, client->secret.text());
        }
        boost::asio::post(
            loop, [this, alive, key, to, name = client->name, bytes = std::move(bytes)]() mutable {
                if (!alive.expired()) {
                    answered(key, to, name, std::move(bytes));
                }
            });
    };
    remembered_[key] = {std::string(), now + limits_.duplicate_window};
    ++pending_;
    auto ask = std::make_unique<VerifierRequest>(
        std::in_place_type<VerifyJob>, address_text(sender_), std::move(done), user->value,
        password->text(), static_cast<std::int64_t>(std::time(nullptr)));
    password->Clear();
    ask->client = client->name;
    ask->nas = nas_of(*request);
    try {
        verifier_.submit(std::move(ask));
    } catch (const std::exception&) {
        // A verifier that throws has decided nothing: no answer, as when it cannot decide, and
        // the event loop goes on.
        answered(key, to, client->name, std::string());
    }
}

void RadiusListener::answered(const std::string& key, const ip::udp::endpoint& to,
                              const std::string& client, std::string reply) {
    --pending_;
    auto entry = remembered_.find(key);
    if (reply.empty()) {
        // Nothing decided: no answer, so that the client asks again or asks another server,
        // and its retransmission is decided afresh.
        drop(RadiusDrop::unanswered);
        count(client, &RadiusClientCounts::drops);
        if (entry != remembered_.end()) {
            remembered_.erase(entry);
        }
        return;
    }
    const auto code = static_cast<Code>(static_cast<std::uint8_t>(reply[0]));
    const bool accepted = code == Code::access_accept;
    ++(accepted ? stats_.radius_accepts : stats_.radius_rejects);
    count(client, accepted ? &RadiusClientCounts::accepts : &RadiusClientCounts::rejects);
    if (socket_.is_open()) {
        send(reply, to);
    }
    const auto expires = Clock::now() + limits_.duplicate_window;
    if (entry != remembered_.end()) {
        entry->second = {std::move(reply), expires};
        expiry_.emplace_back(expires, key);
    }
}

} // namespace otpd

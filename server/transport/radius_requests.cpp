#include "transport/radius_requests.h"

#include "protocol/radius_packet.h"

#include <boost/asio/ip/address.hpp>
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

} // namespace

RadiusRequests::RadiusRequests(boost::asio::io_context& loop, Verifier& verifier,
                               const Limits& limits, ServerStats& stats, AuditSink audit,
                               const ReadinessProbe* readiness)
    : loop_(loop), verifier_(verifier), limits_(limits), stats_(stats), audit_(std::move(audit)),
      readiness_(readiness) {}

RadiusRequests::~RadiusRequests() {
    alive_.reset();
}

void RadiusRequests::drop(RadiusDrop why, const RadiusClient* client) {
    ++stats_.radius_drops[static_cast<std::size_t>(why)];
    if (client) {
        count(client->name, &RadiusClientCounts::drops);
    }
}

void RadiusRequests::count(const std::string& client, std::uint64_t RadiusClientCounts::*what) {
    std::lock_guard lock(stats_.radius_clients_lock);
    ++(stats_.radius_clients[client].*what);
}

void RadiusRequests::forget_expired(Clock::time_point now) {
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

void RadiusRequests::answer_now(const std::string& key, std::string bytes, const Answer& answer) {
    const auto expires = Clock::now() + limits_.duplicate_window;
    remembered_[key] = {bytes, expires};
    expiry_.emplace_back(expires, key);
    answer(std::move(bytes));
}

void RadiusRequests::handle(std::string_view datagram, const RadiusSource& source, Answer answer) {
    const RadiusClient* client = source.client.get();
    radius::ParseError why{};
    auto packet = radius::parse(datagram, why);
    if (!packet) {
        drop(RadiusDrop::malformed, client);
        answer({});
        return;
    }
    const auto code = static_cast<Code>(packet->code);
    if (code == Code::accounting_request) {
        drop(RadiusDrop::accounting, client);
        answer({});
        return;
    }
    if (code != Code::access_request && code != Code::status_server) {
        drop(RadiusDrop::malformed, client);
        answer({});
        return;
    }
    const std::string_view secret = client->secret.text();
    // Status-Server must be signed whatever the client (RFC 5997 §3).
    const bool signed_request = packet->has(Attr::message_authenticator);
    if (signed_request && !radius::message_authenticator_valid(datagram, secret)) {
        drop(RadiusDrop::bad_message_authenticator, client);
        answer({});
        return;
    }
    if (!signed_request && (client->require_message_authenticator || code == Code::status_server)) {
        drop(RadiusDrop::no_message_authenticator, client);
        answer({});
        return;
    }

    const Clock::time_point now = Clock::now();
    forget_expired(now);
    std::string key = source.origin + '/' + std::to_string(packet->id) + '/';
    key.append(reinterpret_cast<const char*>(packet->authenticator.data()),
               packet->authenticator.size());
    if (auto seen = remembered_.find(key); seen != remembered_.end()) {
        ++stats_.radius_duplicates;
        // Still being decided: its answer goes out once, when it is.
        answer(seen->second.reply);
        return;
    }

    if (code == Code::status_server) {
        // Not ready (the database does not answer, the audit log cannot be written): silence,
        // so that a front marks us dead and asks another server.
        std::string why_not;
        if (readiness_ && !readiness_->ready(why_not)) {
            drop(RadiusDrop::unanswered, client);
            answer({});
            return;
        }
        answer(radius::reply(Code::access_accept, *packet, {}, secret));
        return;
    }
    const Attribute* user = packet->find(Attr::user_name);
    auto reject = [&](std::string message) {
        // Refused before any decision: the record says so, and nothing goes out without it.
        AuditEvent line{.event = AuditKind::verify,
                        .user = user ? user->value : std::string(),
                        .outcome = Outcome::malformed,
                        .peer = source.address,
                        .client = client->name,
                        .nas = nas_of(*packet),
                        .detail = message};
        if (!audit(audit_, line)) {
            drop(RadiusDrop::unanswered, client);
            answer({});
            return;
        }
        std::string bytes = radius::reply(Code::access_reject, *packet,
                                          {text(Attr::reply_message, message)}, secret);
        ++stats_.radius_rejects;
        count(client->name, &RadiusClientCounts::rejects);
        answer_now(key, std::move(bytes), answer);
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
        answer({});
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
            answer({});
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
        answer_now(key, std::move(bytes), answer);
        return;
    }
    if (pending_ >= limits_.max_pending || remembered_.size() >= limits_.max_remembered) {
        drop(RadiusDrop::overloaded, client);
        answer({});
        return;
    }

    // Held until answered: the request's Proxy-State and authenticator, and the client that
    // holds its secret, which a re-read may replace meanwhile.
    auto request = std::make_shared<radius::Packet>(std::move(*packet));
    std::shared_ptr<const RadiusClient> holder = source.client;
    std::weak_ptr<bool> alive = alive_;
    // Called on the verifier's thread, possibly after this went: it touches nothing of this
    // there, and on the loop only while this lives.
    boost::asio::io_context& loop = loop_;
    auto done = [this, &loop, alive, request, holder, key, answer](const Job& decided) mutable {
        const auto& job = std::get<VerifyJob>(decided);
        std::string bytes;
        if (job.found != Lookup::failed) {
            bytes =
                radius::reply(job.accepted() ? Code::access_accept : Code::access_reject, *request,
                              {text(Attr::reply_message, reason_of(job))}, holder->secret.text());
        }
        boost::asio::post(loop, [this, alive, key, name = holder->name, bytes = std::move(bytes),
                                 answer = std::move(answer)]() mutable {
            if (!alive.expired()) {
                answered(key, name, std::move(bytes), answer);
            }
        });
    };
    remembered_[key] = {std::string(), now + limits_.duplicate_window};
    ++pending_;
    auto ask = std::make_unique<VerifierRequest>(std::in_place_type<VerifyJob>, source.address,
                                                 std::move(done), user->value, password->text(),
                                                 static_cast<std::int64_t>(std::time(nullptr)));
    password->Clear();
    ask->client = client->name;
    ask->nas = nas_of(*request);
    try {
        verifier_.submit(std::move(ask));
    } catch (const std::exception&) {
        // A verifier that throws has decided nothing: no answer, as when it cannot decide, and
        // the event loop goes on.
        answered(key, client->name, std::string(), answer);
    }
}

void RadiusRequests::answered(const std::string& key, const std::string& client, std::string reply,
                              const Answer& answer) {
    --pending_;
    auto entry = remembered_.find(key);
    if (reply.empty()) {
        // Nothing decided: no answer, so that the client asks again or asks another server,
        // and its retransmission is decided afresh.
        drop(RadiusDrop::unanswered, nullptr);
        count(client, &RadiusClientCounts::drops);
        if (entry != remembered_.end()) {
            remembered_.erase(entry);
        }
        answer({});
        return;
    }
    const auto code = static_cast<Code>(static_cast<std::uint8_t>(reply[0]));
    const bool accepted = code == Code::access_accept;
    ++(accepted ? stats_.radius_accepts : stats_.radius_rejects);
    count(client, accepted ? &RadiusClientCounts::accepts : &RadiusClientCounts::rejects);
    const auto expires = Clock::now() + limits_.duplicate_window;
    if (entry != remembered_.end()) {
        entry->second = {reply, expires};
        expiry_.emplace_back(expires, key);
    }
    answer(std::move(reply));
}

} // namespace otpd

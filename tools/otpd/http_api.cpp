/*
 * Serves the JSON API on an HTTP library server with its own listener thread and four pool
 * threads. A protected request passes authorized first, then its handler checks the body with
 * parse_body, calls the Verifier and turns the outcome into a reply and, for verify, counters.
 * Handlers run side by side and call the Verifier without a lock of their own, so it has to cope
 * with concurrent calls; the rate limiter is shared under limit_lock_. open must succeed before
 * start, and stop ends the listener and joins its thread.
 */
#include "http_api.h"

#include "text.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

namespace otpd {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxUser = 32; // the identifier field of a registration request
// Applies to every checked field not named "user", so to passcode1 and passcode2 as well.
constexpr std::size_t kMaxPasscode = 10;

// dump throws on strings that are not valid UTF-8; the replies built here carry no text from the
// request, and new ones should keep to that.
void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// A request body holding a JSON object whose `fields` are all strings of sane size; nothing
// after answering 400 with what is wrong.
std::optional<json> parse_body(const httplib::Request& req, httplib::Response& res,
                               std::initializer_list<const char*> fields) {
    // Checked before parsing, so the parser never sees more than 1024 bytes. A body of 2000 bytes
    // is refused here; one of 70,000 is stopped by the library's own limit and gets the same
    // message from the error handler.
    if (req.body.size() > HttpApi::kMaxBody) {
        send_error(res, 400, "request body over 1024 bytes");
        return std::nullopt;
    }
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested
    // next.
    json body = json::parse(req.body, nullptr, false);
    // Valid JSON that is not an object, such as an array or a bare string, is refused too, because
    // find below looks for named members.
    if (body.is_discarded() || !body.is_object()) {
        send_error(res, 400, "request body is not a JSON object");
        return std::nullopt;
    }
    for (const char* field : fields) {
        auto it = body.find(field);
        // Passcodes have to be strings, as a number could not keep a leading zero: "012345" is six
        // digits. Members that are not listed in the fields are ignored.
        if (it == body.end() || !it->is_string()) {
            send_error(res, 400, std::string("missing string field \"") + field + "\"");
            return std::nullopt;
        }
        const std::string& value = it->get_ref<const std::string&>();
        // Any name other than "user" gets the passcode rules, so a field of another kind needs a
        // branch of its own here.
        bool is_user = std::string_view(field) == "user";
        // Sizes are bytes, not characters: 16 two-byte UTF-8 characters already fill the 32
        // allowed for a user.
        bool ok = !value.empty() && value.size() <= (is_user ? kMaxUser : kMaxPasscode) &&
                  !has_control_bytes(value);
        if (ok && !is_user) {
            for (char c : value) {
                ok = ok && c >= '0' && c <= '9';
            }
        }
        if (!ok) {
            send_error(res, 400,
                       is_user ? "\"user\" must be 1 to 32 bytes without control characters"
                               : std::string("\"") + field + "\" must be 1 to 10 digits");
            return std::nullopt;
        }
    }
    return body;
}

// A field parse_body has checked, without a copy.
const std::string& field(const json& body, const char* name) {
    // The reference points into body and is good only while body lives. at and get_ref throw on a
    // missing or non-string member, so ask only for names that were given to parse_body.
    return body.at(name).get_ref<const std::string&>();
}

// The passcodes in a parsed body are secrets: wiped once used.
void wipe_field(json& body, const char* field) {
    auto it = body.find(field);
    if (it != body.end() && it->is_string()) {
        auto& text = it->get_ref<std::string&>();
        // Unlike a plain memset, this write is not optimised away. The string keeps its length, so
        // it must not be read as a passcode afterwards.
        OPENSSL_cleanse(text.data(), text.size());
    }
}

// True means the handler still has to write its reply; false means the error reply is already in
// res and the handler must just return.
bool answered(Answered a, httplib::Response& res) {
    switch (a) {
    case Answered::yes:
        return true;
    case Answered::failed:
        send_error(res, 503, "the user database cannot be read");
        return false;
    case Answered::unsupported:
        send_error(res, 501, "this server's verifier does not keep that state");
        return false;
    }
    return false;
}

// "ADDRESS:PORT", as registrations name their peer in the audit log.
std::string peer_of(const httplib::Request& req) {
    return req.remote_addr + ":" + std::to_string(req.remote_port);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Writes only the two header lines. The caller adds the samples right after them under the same
// name, as the Prometheus text format groups them.
void counter(std::ostringstream& out, const char* name, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n";
}

} // namespace

// Sets limits and routes only; nothing listens before open and start. The handlers capture this,
// and the verifier, token and stats are kept as references, so all of them must outlive the
// server's threads.
HttpApi::HttpApi(Verifier& verifier, const ApiToken& token, ServerStats& stats)
    : verifier_(verifier), token_(token), stats_(stats),
      server_(std::make_unique<httplib::Server>()) {
    httplib::Server& s = *server_;
    // A handful of threads: the API's work is a row read and an HMAC, and a slow client holds
    // one only until its read timeout.
    s.new_task_queue = [] { return new httplib::ThreadPool(4); };
    // The second argument is microseconds, so this is 5 seconds exactly.
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    // An idle kept-alive connection also occupies one of the four threads, hence the short wait.
    s.set_keep_alive_timeout(5);
    s.set_keep_alive_max_count(1000);
    // The library sends a response's headers and body in separate writes; on a kept-alive
    // connection Nagle's algorithm would hold the body back for the peer's delayed ACK (about
    // 40 ms a request).
    s.set_tcp_nodelay(true);
    // The library reads no body past this; bodies between kMaxBody and this are refused by
    // the handlers, with the same answer.
    s.set_payload_max_length(64 * 1024);
    // The library also calls this for error replies the handlers wrote themselves. The test for an
    // empty body keeps those: a 401 from authorized passes through with its own message, while an
    // unknown path gets its text here.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413) {
            send_error(res, 400, "request body over 1024 bytes");
        } else if (res.body.empty()) {
            send_error(res, res.status, res.status == 404 ? "no such endpoint" : "bad request");
        }
    });
    // The peer learns only that something failed; the exception's text is not passed on.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                               std::exception_ptr) { send_error(res, 500, "internal error"); });

    // Needs no token and does not touch the Verifier, so "ok" says that HTTP is being answered,
    // not that the database can be read.
    s.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, json{{"status", "ok"}});
    });
    // authorized fills in the refusal itself, so the routes have nothing to do when it returns
    // false.
    s.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        if (authorized(req, res)) {
            metrics(res);
        }
    });
    s.Post("/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
        if (authorized(req, res)) {
            verify(req, res);
        }
    });
    s.Post("/v1/resync", [this](const httplib::Request& req, httplib::Response& res) {
        if (authorized(req, res)) {
            resync(req, res);
        }
    });
    s.Post("/v1/unlock", [this](const httplib::Request& req, httplib::Response& res) {
        if (authorized(req, res)) {
            unlock(req, res);
        }
    });
}

HttpApi::~HttpApi() {
    // The listener thread uses server_, and destroying a std::thread that is still joinable ends
    // the process, so it is joined before the members go.
    stop();
}

bool HttpApi::open(const std::string& address, int port) {
    address_ = address;
    bool bound = false;
    if (port == 0) {
        // Returns the port chosen, or a negative number on failure; local_address reports this
        // port rather than the 0 asked for.
        port_ = server_->bind_to_any_port(address);
        bound = port_ > 0;
    } else {
        bound = server_->bind_to_port(address, port);
        port_ = port;
    }
    if (!bound) {
        std::fprintf(stderr, "kestro-otpd: cannot listen for HTTP on %s:%d\n", address.c_str(),
                     port);
    }
    return bound;
}

std::string HttpApi::local_address() const {
    return address_ + ":" + std::to_string(port_);
}

void HttpApi::start() {
    // listen_after_bind blocks until the server is stopped, so it gets a thread of its own. It
    // relies on open having bound the socket.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpApi::stop() {
    // Makes stop harmless before start and on a second call, such as the destructor's after an
    // explicit stop. A request handler must not call it, because the join waits for running
    // requests.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// Every wrong or missing token counts against the peer's address; an address over its limit
// is refused before its token is even looked at.
bool HttpApi::authorized(const httplib::Request& req, httplib::Response& res) {
    auto now = ApiRateLimit::Clock::now();
    {
        // Pool threads share limit_, so each use takes the lock; it is released again before the
        // token is compared.
        std::lock_guard<std::mutex> hold(limit_lock_);
        if (!limit_.allowed(req.remote_addr, now)) {
            ++stats_.api_rate_limited;
            // A fixed number of seconds, not worked out from limit_.
            res.set_header("Retry-After", "60");
            send_error(res, 429, "too many wrong tokens from this address");
            return false;
        }
    }
    // A request without the header yields an empty string here and so takes the same path as a
    // wrong token.
    if (token_.matches_header(req.get_header_value("Authorization"))) {
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(limit_lock_);
        // Counted by address without the port, unlike peer_of, so reconnecting does not start a
        // new count.
        limit_.failed(req.remote_addr, now);
    }
    ++stats_.api_unauthorized;
    // HTTP requires this header on a 401 reply.
    res.set_header("WWW-Authenticate", "Bearer");
    send_error(res, 401, "a valid bearer token is needed");
    return false;
}

void HttpApi::verify(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res, {"user", "passcode"});
    if (!body) {
        return;
    }
    // The arguments are references into body, so body may be wiped only after the call has
    // returned.
    VerifyOutcome out = verifier_.verify(field(*body, "user"), field(*body, "passcode"),
                                         now_seconds(), peer_of(req));
    // Done before the outcome is looked at, so the early return below does not skip it.
    wipe_field(*body, "passcode");
    if (!answered(out.answered, res)) {
        return;
    }
    // The reason is used as an array index, here and in metrics, so a new VerifyReason needs room
    // in stats_.verifies.
    ++stats_.verifies[static_cast<int>(out.reason)];
    // Set for the attempt that begins a lockout, so the counter rises once per lockout and not
    // with each refusal during it.
    if (out.started_lockout) {
        ++stats_.lockouts;
    }
    // A refused passcode is still a 200 with "accepted" false; error statuses are kept for
    // requests that got no verdict.
    send_json(res, 200,
              json{{"accepted", out.accepted},
                   {"reason", verify_reason_text(out.reason)},
                   {"drift", out.drift}});
}

void HttpApi::resync(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res, {"user", "passcode1", "passcode2"});
    if (!body) {
        return;
    }
    // The passcodes are handed over in the order of the fields, passcode1 first. The outcome is
    // not added to the verify counters.
    ResyncOutcome out = verifier_.resync(field(*body, "user"), field(*body, "passcode1"),
                                         field(*body, "passcode2"), now_seconds(), peer_of(req));
    wipe_field(*body, "passcode1");
    wipe_field(*body, "passcode2");
    if (!answered(out.answered, res)) {
        return;
    }
    send_json(res, 200,
              json{{"resynced", out.resynced},
                   {"reason", verify_reason_text(out.reason)},
                   {"drift", out.drift}});
}

void HttpApi::unlock(const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res, {"user"});
    if (!body) {
        return;
    }
    UnlockOutcome out = verifier_.unlock(field(*body, "user"), peer_of(req));
    if (!answered(out.answered, res)) {
        return;
    }
    // An unknown user is an ordinary answer with status 200, as in verify, so clients have to read
    // "unlocked".
    if (!out.unlocked) {
        send_json(res, 200, json{{"unlocked", false}, {"reason", "unknown-user"}});
        return;
    }
    send_json(res, 200, json{{"unlocked", true}});
}

// The counters are loaded one after another while other threads go on counting, so a page is not a
// snapshot of a single moment.
void HttpApi::metrics(httplib::Response& res) {
    std::ostringstream out;
    counter(out, "kestro_otpd_registrations_total", "Registrations answered, by result code.");
    const std::pair<const char*, std::uint64_t> results[] = {
        {"PB0000", stats_.registered.load()},
        {"PB0101", stats_.registrations_refused.load()},
        {"PB0102", stats_.registrations_code_used.load()},
        {"PB0103", stats_.registrations_malformed.load()},
        {"PB0199", stats_.registrations_failed.load()},
    };
    for (const auto& [code, count] : results) {
        out << "kestro_otpd_registrations_total{result=\"" << code << "\"} " << count << "\n";
    }
    counter(out, "kestro_otpd_registration_retries_total",
            "Registrations that repeated an interrupted one.");
    out << "kestro_otpd_registration_retries_total " << stats_.registration_retries.load() << "\n";
    counter(out, "kestro_otpd_registrations_dropped_total",
            "Registration connections that ended before a reply.");
    out << "kestro_otpd_registrations_dropped_total " << stats_.exchanges_dropped.load() << "\n";
    counter(out, "kestro_otpd_verifies_total", "Verifies over the API, by outcome.");
    // The outcomes are listed by hand; a new VerifyReason would be counted in verify but not shown
    // until it is added here.
    for (VerifyReason reason : {VerifyReason::ok, VerifyReason::wrong, VerifyReason::replayed,
                                VerifyReason::locked, VerifyReason::unknown_user}) {
        out << "kestro_otpd_verifies_total{outcome=\"" << verify_reason_text(reason) << "\"} "
            << stats_.verifies[static_cast<int>(reason)].load() << "\n";
    }
    counter(out, "kestro_otpd_lockouts_total",
            "Users locked by a wrong passcode or authorization code.");
    out << "kestro_otpd_lockouts_total " << stats_.lockouts.load() << "\n";
    counter(out, "kestro_otpd_api_unauthorized_total", "API requests with a wrong or no token.");
    out << "kestro_otpd_api_unauthorized_total " << stats_.api_unauthorized.load() << "\n";
    counter(out, "kestro_otpd_api_rate_limited_total",
            "API requests refused for too many wrong tokens from their address.");
    out << "kestro_otpd_api_rate_limited_total " << stats_.api_rate_limited.load() << "\n";
    // Written out because counter() would declare the type as counter, and this value can also
    // fall.
    out << "# HELP kestro_otpd_open_connections Registration connections open now.\n"
           "# TYPE kestro_otpd_open_connections gauge\n"
           "kestro_otpd_open_connections "
        << stats_.open_connections.load() << "\n";
    res.status = 200;
    // The version names the Prometheus text format, not this server.
    res.set_content(out.str(), "text/plain; version=0.0.4");
}

} // namespace otpd

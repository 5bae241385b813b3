#include "api/http_api.h"

#include "api/api_answers.h"
#include "protocol/enrolment.h"
#include "protocol/names.h"
#include "protocol/result_code.h"
#include "protocol/text.h"

#include <boost/asio/post.hpp>
#include <kestro/common/secret.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <variant>

namespace otpd {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxPasscode = 10;
// The optional words a caller may add for the audit line (a PAM module's service and remote
// host): a host name's length at most.
constexpr std::size_t kMaxNote = 255;

HttpAnswer json_answer(int status, const json& body) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = body.dump() + "\n";
    return answer;
}

HttpAnswer body_answer(std::string body) {
    HttpAnswer answer;
    answer.status = 200;
    answer.body = std::move(body);
    return answer;
}

HttpAnswer error_answer(int status, const std::string& message) {
    return json_answer(status, json{{"error", message}});
}

// The top-level string fields a request needs, read by a SAX pass: no JSON tree is built for a
// body of which a few strings are kept. What it takes and refuses is what parsing the whole
// document would: one JSON object and nothing after it; a field given twice counts as its last
// value; a field whose value is anything but a string is no string.
class BodyFields : public nlohmann::json_sax<json> {
  public:
    static constexpr std::size_t kMaxFields = 4;

    // The fields `names` must all be there; the `optional` ones, after them, may be left out.
    explicit BodyFields(std::initializer_list<const char*> names,
                        std::initializer_list<const char*> optional = {}) {
        for (const char* name : names) {
            if (count_ < kMaxFields) {
                names_[count_++] = name;
            }
        }
        required_ = count_;
        for (const char* name : optional) {
            if (count_ < kMaxFields) {
                names_[count_++] = name;
            }
        }
    }
    BodyFields(const BodyFields&) = delete;
    BodyFields& operator=(const BodyFields&) = delete;

    // The value of the field `names` gave at `index`, when it was a string.
    const std::string* get(std::size_t index) const {
        return strings_[index] ? &values_[index].text() : nullptr;
    }
    kestro::Secret& value(std::size_t index) { return values_[index]; }
    std::size_t count() const { return count_; }
    bool required(std::size_t index) const { return index < required_; }
    // Whether the field at `index` was in the body at all, string or not.
    bool seen(std::size_t index) const { return seen_[index]; }
    const char* name(std::size_t index) const { return names_[index]; }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& text) override {
        if (depth_ == 1 && field_ < count_) {
            set(field_, text);
        }
        // The lexer's buffer held it last: a passcode must not stay there.
        kestro::Wipe(text);
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            top_is_object_ = true;
        }
        return open();
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            field_ = count_;
            for (std::size_t i = 0; i < count_; ++i) {
                if (name == names_[i]) {
                    field_ = i;
                    seen_[i] = true;
                }
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool top_is_object() const { return top_is_object_; }

  private:
    bool scalar() {
        not_a_string();
        return true;
    }
    bool open() {
        not_a_string();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    void not_a_string() {
        if (depth_ == 1 && field_ < count_) {
            values_[field_].Clear();
            strings_[field_] = false;
        }
    }
    void set(std::size_t index, const std::string& text) {
        // Emptied first: a longer value grows it into a new buffer and gives this one back.
        values_[index].Clear();
        values_[index].text().assign(text);
        strings_[index] = true;
    }

    const char* names_[kMaxFields] = {};
    std::size_t count_ = 0;
    std::size_t required_ = 0;
    bool seen_[kMaxFields] = {};
    // Any of them may be a passcode.
    kestro::Secret values_[kMaxFields];
    bool strings_[kMaxFields] = {};
    std::size_t depth_ = 0;
    std::size_t field_ = kMaxFields; // the top-level key whose value comes next, if wanted
    bool top_is_object_ = false;
};

// A request body holding a JSON object whose wanted fields are all strings of sane size; false
// after setting `refusal` to a 400 saying what is wrong.
bool parse_body(std::string_view text, BodyFields& body, HttpAnswer& refusal) {
    if (text.size() > HttpApi::kMaxBody) {
        refusal = error_answer(400, "request body over 1024 bytes");
        return false;
    }
    if (!json::sax_parse(text, &body) || !body.top_is_object()) {
        refusal = error_answer(400, "request body is not a JSON object");
        return false;
    }
    for (std::size_t index = 0; index < body.count(); ++index) {
        const char* field = body.name(index);
        const std::string* value = body.get(index);
        if (!body.required(index)) {
            if (!body.seen(index)) {
                continue;
            }
            if (value == nullptr || value->empty() || value->size() > kMaxNote ||
                has_control_bytes(*value)) {
                refusal = error_answer(400, std::string("\"") + field +
                                                "\" must be a string of 1 to 255 bytes "
                                                "without control characters");
                return false;
            }
            continue;
        }
        if (value == nullptr) {
            refusal = error_answer(400, std::string("missing string field \"") + field + "\"");
            return false;
        }
        bool is_user = std::string_view(field) == "user";
        bool ok = !value->empty() && value->size() <= (is_user ? kUserFieldBytes : kMaxPasscode) &&
                  !has_control_bytes(*value);
        if (ok && !is_user) {
            for (char c : *value) {
                ok = ok && c >= '0' && c <= '9';
            }
        }
        if (!ok) {
            refusal = error_answer(
                400, is_user ? "\"user\" must be 1 to 32 bytes without control characters"
                             : std::string("\"") + field + "\" must be 1 to 10 digits");
            return false;
        }
    }
    return true;
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

void counter(std::ostringstream& out, const char* name, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n";
}

// A Prometheus label value: the operator's own words (a client's name), with the three
// characters the format escapes escaped.
std::string label_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

enum class Route { none, healthz, readyz, metrics, verify, resync, unlock };

Route route_of(const RequestHead& head) {
    // HEAD is the GET it names; the transport leaves the body out.
    if (head.method == "GET" || head.method == "HEAD") {
        if (head.path == "/healthz") {
            return Route::healthz;
        }
        if (head.path == "/readyz") {
            return Route::readyz;
        }
        if (head.path == "/metrics") {
            return Route::metrics;
        }
    } else if (head.method == "POST") {
        if (head.path == "/v1/verify") {
            return Route::verify;
        }
        if (head.path == "/v1/resync") {
            return Route::resync;
        }
        if (head.path == "/v1/unlock") {
            return Route::unlock;
        }
    }
    return Route::none;
}

// Each job's route: the string fields its body must hold, and the job made of them.
template <typename Kind> struct JobRoute;

template <> struct JobRoute<VerifyJob> {
    static BodyFields fields() { return BodyFields{{"user", "passcode"}, {"service", "rhost"}}; }
    static auto request(BodyFields& body, std::string peer, VerifierRequest::Done done) {
        return std::make_unique<VerifierRequest>(
            std::in_place_type<VerifyJob>, std::move(peer), std::move(done), body.value(0).text(),
            body.value(1).text(), now_seconds(), body.value(2).text(), body.value(3).text());
    }
};

template <> struct JobRoute<ResyncJob> {
    static BodyFields fields() { return BodyFields{"user", "passcode1", "passcode2"}; }
    static auto request(BodyFields& body, std::string peer, VerifierRequest::Done done) {
        return std::make_unique<VerifierRequest>(
            std::in_place_type<ResyncJob>, std::move(peer), std::move(done), body.value(0).text(),
            body.value(1).text(), body.value(2).text(), now_seconds());
    }
};

template <> struct JobRoute<UnlockJob> {
    static BodyFields fields() { return BodyFields{"user"}; }
    static auto request(BodyFields& body, std::string peer, VerifierRequest::Done done) {
        return std::make_unique<VerifierRequest>(std::in_place_type<UnlockJob>, std::move(peer),
                                                 std::move(done), body.value(0).text());
    }
};

// What /metrics counts of an answer: verifies by outcome, and the locks they began.
void count(ServerStats& stats, const VerifyJob& job) {
    ++stats.verifies[static_cast<std::size_t>(job.outcome())];
    if (job.started_lockout) {
        ++stats.lockouts;
    }
}

void count(ServerStats&, const JobBase&) {}

// The reason a 503 gives, in words for whoever runs the caller: what to look at.
const char* unanswered_reason(Unanswered why) {
    switch (why) {
    case Unanswered::store_timed_out:
        return "the user database did not answer in time";
    case Unanswered::store_full:
        return "the user database's disk is full";
    case Unanswered::audit_failed:
        return "the audit log cannot be written";
    case Unanswered::store_failed:
        break;
    }
    return "the user database cannot be read";
}

HttpServer::Limits server_limits(const HttpApi::Settings& settings) {
    HttpServer::Limits limits = settings.server;
    limits.max_body = HttpApi::kMaxBody;
    return limits;
}

} // namespace

HttpApi::HttpApi(Verifier& verifier, const ApiToken& token, ServerStats& stats,
                 const Settings& settings, Log log, const ReadinessProbe* readiness,
                 UserAdmin admin)
    : verifier_(verifier), token_(token), tls_(settings.tls), log_(log), stats_(stats),
      readiness_(readiness), server_(loop_, *this, server_limits(settings), stats, std::move(log)),
      admin_(std::move(admin)), console_(settings.console), limit_(settings.tokens) {}

HttpApi::~HttpApi() {
    stop();
}

bool HttpApi::open(const std::string& address, int port, std::string& error) {
    if (tls_.on()) {
        auto context = load_tls_context(tls_, error);
        if (!context) {
            return false;
        }
        server_.use_tls(std::move(context));
    }
    if (!server_.open(address, port, error)) {
        return false;
    }
    if (console_.refused()) {
        log_(Severity::notice, "the console is refused on this plain HTTP listener beyond "
                               "loopback: give --tls-cert and --tls-key to serve it");
    } else if (console_.chart_wanted() && !console_.chart_problem().empty()) {
        log_(Severity::warning, "the console shows no chart: " + console_.chart_problem());
    }
    return true;
}

void HttpApi::reload_tls() {
    if (!tls_.on()) {
        return;
    }
    std::string error;
    auto context = load_tls_context(tls_, error);
    if (!context) {
        log_(Severity::error,
             "cannot reload the TLS certificate: " + error + "; keeping the one in use");
        return;
    }
    boost::asio::post(loop_, [this, context = std::move(context)]() mutable {
        server_.use_tls(std::move(context));
        log_(Severity::notice, "TLS certificate reloaded from " + tls_.cert);
    });
}

std::string HttpApi::local_address() const {
    return server_.local_address();
}

void HttpApi::start() {
    boost::asio::post(loop_, [this] { server_.start(); });
    thread_ = std::thread([this] { loop_.run(); });
}

void HttpApi::stop() {
    if (thread_.joinable()) {
        boost::asio::post(loop_, [this] { server_.stop(); });
        // Returns once every connection is closed and every answer under way is back.
        thread_.join();
    }
    admin_work_.join();
}

std::optional<HttpAnswer> HttpApi::on_head(RequestHead& head, const HttpPeer& peer) {
    Route route = route_of(head);
    std::optional<HttpAnswer> bad_admin;
    const bool admin = route == Route::none && admin_route(head, bad_admin).has_value();
    if (admin) {
        // The token first: a request without it learns nothing, not even what is wrong with it.
        if (auto refusal = refused(head, peer)) {
            return refusal;
        }
        head.authenticated = true;
        if (bad_admin) {
            return bad_admin;
        }
        if (head.content_length > kMaxBody) {
            return error_answer(413, "request body over 1024 bytes");
        }
        return std::nullopt;
    }
    if (route == Route::none) {
        if (head.method == "GET" || head.method == "HEAD") {
            if (auto page = console_.answer(head)) {
                return page;
            }
        }
        return error_answer(404, "no such endpoint");
    }
    if (route == Route::healthz) {
        return json_answer(200, json{{"status", "ok"}});
    }
    // Like /healthz, for whoever decides where requests go, who holds no token: what it tells
    // (that the database or the audit log is failing) is no secret of anyone's.
    if (route == Route::readyz) {
        std::string why;
        if (readiness_ != nullptr && !readiness_->ready(why)) {
            return json_answer(503, json{{"status", "unavailable"}, {"reason", why}});
        }
        return json_answer(200, json{{"status", "ok"}});
    }
    if (auto refusal = refused(head, peer)) {
        return refusal;
    }
    head.authenticated = true;
    if (route == Route::metrics) {
        return metrics();
    }
    if (head.content_length > kMaxBody) {
        return error_answer(413, "request body over 1024 bytes");
    }
    return std::nullopt;
}

// The right token is served whatever its address has sent before: an address shared with
// someone sending wrong ones (a NAT, a misconfigured client beside the PAM module) must not
// lock the right one out. Every wrong or missing token counts against the peer's address, and
// once it is over its limit its wrong tokens are answered 429 instead of 401 until its window
// ends. Checking costs one SHA-256 either way, so the limit is no saving to give up.
std::optional<HttpAnswer> HttpApi::refused(const RequestHead& head, const HttpPeer& peer) {
    if (token_.matches_header(head.authorization)) {
        return std::nullopt;
    }
    auto now = ApiRateLimit::Clock::now();
    if (!limit_.allowed(peer.address, now)) {
        ++stats_.api_rate_limited;
        HttpAnswer answer = error_answer(429, "too many wrong tokens from this address");
        answer.headers = "Retry-After: 60\r\n";
        return answer;
    }
    limit_.failed(peer.address, now);
    ++stats_.api_unauthorized;
    HttpAnswer answer = error_answer(401, "a valid bearer token is needed");
    answer.headers = "WWW-Authenticate: Bearer\r\n";
    return answer;
}

void HttpApi::on_request(const RequestHead& head, std::string_view body, const HttpPeer& peer,
                         Reply reply) {
    switch (route_of(head)) {
    case Route::verify:
        ask<VerifyJob>(body, peer, std::move(reply));
        return;
    case Route::resync:
        ask<ResyncJob>(body, peer, std::move(reply));
        return;
    case Route::unlock:
        ask<UnlockJob>(body, peer, std::move(reply));
        return;
    default:
        break;
    }
    std::optional<HttpAnswer> refusal;
    if (auto request = admin_route(head, refusal); request && !refusal) {
        if (HttpAnswer bad_body; !read_admin_body(body, *request, bad_body)) {
            reply(std::move(bad_body));
            return;
        }
        boost::asio::post(admin_work_, [this, request = std::move(*request), peer = peer.name,
                                        reply = std::move(reply)]() mutable {
            reply(answer_admin(admin_, std::move(request), peer));
        });
        return;
    }
    // on_head answers every other route itself.
    reply(error_answer(404, "no such endpoint"));
}

HttpAnswer HttpApi::error(int status, const char* why) {
    return error_answer(status, why);
}

template <typename Kind>
void HttpApi::ask(std::string_view text, const HttpPeer& peer, Reply reply) {
    HttpAnswer refusal;
    BodyFields body = JobRoute<Kind>::fields();
    if (!parse_body(text, body, refusal)) {
        reply(std::move(refusal));
        return;
    }
    // The job takes its own copies of the fields; the body's are wiped with it.
    auto done = [this, reply](const Job& decided) {
        const Kind& job = std::get<Kind>(decided);
        if (job.found == Lookup::failed) {
            reply(error_answer(503, unanswered_reason(job.unanswered)));
            return;
        }
        count(stats_, job);
        reply(body_answer(answer_body(job)));
    };
    try {
        verifier_.submit(JobRoute<Kind>::request(body, peer.name, std::move(done)));
    } catch (const std::exception&) {
        // A verifier that throws has answered nothing; the peer is told so rather than left
        // waiting.
        reply(error_answer(500, "internal error"));
    }
}

HttpAnswer HttpApi::metrics() {
    std::ostringstream out;
    counter(out, "kestro_otpd_registrations_total", "Registrations answered, by result code.");
    for (RegistrationResult result : every<RegistrationResult>()) {
        out << "kestro_otpd_registrations_total{result=\"" << name_of(result) << "\"} "
            << stats_.registrations[static_cast<std::size_t>(result)].load() << "\n";
    }
    counter(out, "kestro_otpd_registration_retries_total",
            "Registrations that repeated an interrupted one.");
    out << "kestro_otpd_registration_retries_total " << stats_.registration_retries.load() << "\n";
    counter(out, "kestro_otpd_registrations_dropped_total",
            "Registration connections that ended before a reply.");
    out << "kestro_otpd_registrations_dropped_total " << stats_.exchanges_dropped.load() << "\n";
    counter(out, "kestro_otpd_key_pairs_total",
            "Key pairs the registration port computed, ahead or for a waiting peer.");
    out << "kestro_otpd_key_pairs_total " << stats_.key_pairs.load() << "\n";
    counter(out, "kestro_otpd_connections_refused_total",
            "Connections closed at accept, over their address's bound or rate.");
    out << "kestro_otpd_connections_refused_total " << stats_.refused_connections.load() << "\n";
    counter(out, "kestro_otpd_verifies_total", "Verifies over the API, by outcome.");
    for (Outcome outcome : kVerifyOutcomes) {
        out << "kestro_otpd_verifies_total{outcome=\"" << name_of(outcome) << "\"} "
            << stats_.verifies[static_cast<std::size_t>(outcome)].load() << "\n";
    }
    counter(out, "kestro_otpd_lockouts_total",
            "Users locked by a wrong passcode or authorization code.");
    out << "kestro_otpd_lockouts_total " << stats_.lockouts.load() << "\n";
    counter(out, "kestro_otpd_api_unauthorized_total", "API requests with a wrong or no token.");
    out << "kestro_otpd_api_unauthorized_total " << stats_.api_unauthorized.load() << "\n";
    counter(out, "kestro_otpd_api_rate_limited_total",
            "API requests refused for too many wrong tokens from their address.");
    out << "kestro_otpd_api_rate_limited_total " << stats_.api_rate_limited.load() << "\n";
    counter(out, "kestro_otpd_radius_answers_total",
            "RADIUS Access-Requests answered, by answer (retransmissions once).");
    out << "kestro_otpd_radius_answers_total{answer=\"accept\"} " << stats_.radius_accepts.load()
        << "\nkestro_otpd_radius_answers_total{answer=\"reject\"} " << stats_.radius_rejects.load()
        << "\n";
    counter(out, "kestro_otpd_radius_duplicates_total",
            "RADIUS retransmissions answered from the duplicate cache.");
    out << "kestro_otpd_radius_duplicates_total " << stats_.radius_duplicates.load() << "\n";
    counter(out, "kestro_otpd_radius_dropped_total", "RADIUS datagrams dropped, by reason.");
    for (RadiusDrop reason : every<RadiusDrop>()) {
        out << "kestro_otpd_radius_dropped_total{reason=\"" << name_of(reason) << "\"} "
            << stats_.radius_drops[static_cast<std::size_t>(reason)].load() << "\n";
    }
    counter(out, "kestro_otpd_radsec_refused_total",
            "RadSec connections closed in the TLS handshake (no certificate of the CA's).");
    out << "kestro_otpd_radsec_refused_total " << stats_.radsec_refused.load() << "\n";
    counter(out, "kestro_otpd_radius_client_answers_total",
            "RADIUS Access-Requests answered, by client and answer.");
    {
        std::lock_guard lock(stats_.radius_clients_lock);
        for (const auto& [name, counts] : stats_.radius_clients) {
            const std::string label = "{client=\"" + label_value(name) + "\",answer=\"";
            out << "kestro_otpd_radius_client_answers_total" << label << "accept\"} "
                << counts.accepts << "\nkestro_otpd_radius_client_answers_total" << label
                << "reject\"} " << counts.rejects << "\nkestro_otpd_radius_client_answers_total"
                << label << "challenge\"} " << counts.challenges << "\n";
        }
        counter(out, "kestro_otpd_radius_client_dropped_total",
                "RADIUS datagrams of a known client dropped, by client.");
        for (const auto& [name, counts] : stats_.radius_clients) {
            out << "kestro_otpd_radius_client_dropped_total{client=\"" << label_value(name)
                << "\"} " << counts.drops << "\n";
        }
    }
    out << "# HELP kestro_otpd_open_connections Registration connections open now.\n"
           "# TYPE kestro_otpd_open_connections gauge\n"
           "kestro_otpd_open_connections "
        << stats_.open_connections.load() << "\n";
    HttpAnswer answer;
    answer.content_type = "text/plain; version=0.0.4";
    answer.body = out.str();
    return answer;
}

} // namespace otpd

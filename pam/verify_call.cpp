/*
 * Sends one passcode to the server and sorts what comes back into the four kinds of VerifyAnswer.
 * ask_server builds the JSON body and the headers, runs a single blocking transfer in which
 * collect gathers the answer, then judges in turn the transfer result, the HTTP status and the
 * JSON. Only a 200 whose "accepted" is the boolean true becomes accepted. The curl handle and
 * header list are held by owners that release them on every return.
 */
#include "verify_call.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace pam_kestro {

namespace {

constexpr std::size_t kMaxAnswer = 64 * 1024;

// `text` as a JSON string, appended to `out`.
void append_json_string(std::string& out, const std::string& text) {
    out += '"';
    // unsigned char matters here: with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative and fall under the control character test below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// curl may call this several times per answer, with data that has no closing NUL. Returning fewer
// bytes than were given makes curl_easy_perform fail, so an answer over the limit ends as
// unavailable.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<std::string*>(user);
    std::size_t bytes = size * count;
    if (answer->size() + bytes > kMaxAnswer) {
        return 0; // ends the transfer: no answer of ours is this long
    }
    answer->append(data, bytes);
    return bytes;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Frees the header list after wiping the bearer token curl copied into it.
struct HeadersDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            kestro::Wipe(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
};

VerifyAnswer unavailable(std::string detail) {
    return {VerifyAnswer::Kind::unavailable, {}, std::move(detail)};
}

} // namespace

VerifyAnswer ask_server(const Options& options, const kestro::Secret& token,
                        const VerifyRequest& request) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return unavailable("libcurl could not start a transfer");
    }
    kestro::Secret body;
    // Room is taken up front because a string that grows moves to a new buffer and leaves the old
    // one, passcode included, unwiped in freed memory.
    body.text().reserve(256);
    body.text() += "{\"user\":";
    append_json_string(body.text(), request.user);
    body.text() += ",\"passcode\":";
    append_json_string(body.text(), request.passcode->text());
    if (!request.service.empty()) {
        body.text() += ",\"service\":";
        append_json_string(body.text(), request.service);
    }
    if (!request.rhost.empty()) {
        body.text() += ",\"rhost\":";
        append_json_string(body.text(), request.rhost);
    }
    body.text() += '}';

    kestro::Secret authorization("Authorization: Bearer ");
    authorization.text() += token.text();
    curl_slist* list = curl_slist_append(nullptr, authorization.text().c_str());
    // curl_slist_append has made its own copy of the header, so this one can go at once.
    authorization.Clear();
    std::unique_ptr<curl_slist, HeadersDeleter> headers(list);
    // Appending to a list that is not empty returns the same head, so list stays valid; on failure
    // it returns null and headers still frees the first entry.
    if (list == nullptr || curl_slist_append(list, "Content-Type: application/json") == nullptr) {
        return unavailable("libcurl could not build the request");
    }

    std::string url = options.url + "/v1/verify";
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // http stays allowed because check_url accepts it for a server on this machine.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    // A module lives in another program's process: no SIGALRM for name lookups, no proxy or
    // .netrc that the environment of whoever started that program would choose.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // A redirect is not followed, so the token and passcode go to the configured server only; the
    // 3xx status ends as misconfigured below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks that the certificate be issued for the host named in the URL; VERIFYPEER alone checks
    // only the chain.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
        // Dropping the default CA directory leaves ca_file as the one source of trust instead of
        // an addition to the system's.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps only the pointer here, so body must stay unchanged until the transfer has ended.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.text().c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.text().size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    CURLcode done = curl_easy_perform(c);
    body.Clear();
    if (done != CURLE_OK) {
        // curl does not fill the error buffer for every failure, hence the general text of the
        // code as a fallback.
        return unavailable(std::string("no answer from ") + options.url + ": " +
                           (error[0] != '\0' ? error : curl_easy_strerror(done)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The order sorts the statuses: 503 is an outage, 429 turns down this attempt, and what is
    // left besides 200, such as 401 or 404, points to the setup.
    if (status >= 500) {
        return unavailable(options.url + " answered " + std::to_string(status));
    }
    if (status == 429) {
        return {VerifyAnswer::Kind::refused, "rate-limited",
                options.url + " answered 429: too many requests"};
    }
    if (status != 200) {
        return {VerifyAnswer::Kind::misconfigured,
                {},
                options.url + " answered " + std::to_string(status) +
                    (status == 401 ? ": the server refused the API token in token_file" : "")};
    }
    // With exceptions off, unreadable text gives a discarded value, which is not an object and so
    // fails the next test.
    auto json = nlohmann::json::parse(answer, nullptr, false);
    // contains comes before the index, since [] on a missing key would add it, and is_boolean
    // comes before get<bool>, which throws on another type.
    if (!json.is_object() || !json.contains("accepted") || !json["accepted"].is_boolean()) {
        return unavailable(options.url + " answered something that is not a verify answer");
    }
    std::string reason = json.value("reason", std::string());
    if (json["accepted"].get<bool>()) {
        return {VerifyAnswer::Kind::accepted, reason, {}};
    }
    VerifyAnswer refused{VerifyAnswer::Kind::refused, reason, {}};
    // Servers before the lock's end was told leave it out: the module then says less.
    if (auto until = json.find("lockedUntil");
        until != json.end() && until->is_number_integer() && until->get<std::int64_t>() > 0) {
        // Only a positive time is taken over; otherwise the field keeps its 0, which refusal_words
        // reads as no end given.
        refused.locked_until = until->get<std::int64_t>();
    }
    return refused;
}

} // namespace pam_kestro

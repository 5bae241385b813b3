/*
 * Builds the answers for the console's paths: a redirect to the start page, a refusal on a
 * listener that must not carry the token, Chart.js from memory, or a file compiled into the
 * program. The constructor does the one disk read and leaves either the script's text or a reason
 * it is missing; answering later only reads that state. A path outside the console gives nothing,
 * which leaves the answer to the caller.
 */
#include "api/console.h"

#include "api/console_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace otpd {

namespace {

// The closing slash keeps a path such as /consoles from matching; /console alone is handled apart.
constexpr std::string_view kPrefix = "/console/";
constexpr std::string_view kChartPath = "/console/vendor/chart.js";

// The compiled-in files change with the program, so they are asked for again each time (they
// are a few kilobytes); Chart.js changes only with its package.
const char* const kFreshEachTime = "Cache-Control: no-cache\r\n";
// 86400 seconds is one day, so a browser may go on using its copy that long after the package
// changes.
const char* const kChartCaching = "Cache-Control: public, max-age=86400\r\n";
const char* const kNeverKept = "Cache-Control: no-store\r\n";

// The kinds of file server/console/ holds (CMakeLists.txt takes these three).
const char* content_type_of(std::string_view name) {
    if (name.ends_with(".html")) {
        return "text/html; charset=utf-8";
    }
    if (name.ends_with(".css")) {
        return "text/css; charset=utf-8";
    }
    if (name.ends_with(".js")) {
        return "text/javascript; charset=utf-8";
    }
    // With nosniff among the headers a browser keeps to this type, so a script or style sheet that
    // ended up here would not be applied.
    return "application/octet-stream";
}

// `caching` is appended straight after the shared headers, so it must be a whole header line with
// its own CRLF.
HttpAnswer console_answer(int status, const char* type, std::string body, const char* caching) {
    HttpAnswer answer;
    answer.status = status;
    answer.content_type = type;
    answer.body = std::move(body);
    answer.headers = std::string(kConsoleHeaders) + caching;
    return answer;
}

// Title and text enter the markup unescaped: pass fixed words, as both callers do, not text from a
// request.
HttpAnswer page(int status, const std::string& title, const std::string& text) {
    return console_answer(status, "text/html; charset=utf-8",
                          "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<title>" +
                              title + "</title></head><body><h1>" + title + "</h1><p>" + text +
                              "</p></body></html>\n",
                          kNeverKept);
}

} // namespace

// No inline script or style, no origin but this one; Chart.js draws on a canvas and sets sizes
// through the CSSOM, which style-src does not govern. img-src takes data: for the favicon, so
// that the browser asks nothing of the API for it.
const char* const kConsoleHeaders =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n";

Console::Console(const ConsoleSettings& settings) : settings_(settings) {
    if (settings_.chart_js.empty()) {
        chart_problem_ = "no Chart.js file is configured";
        return;
    }
    std::ifstream in(settings_.chart_js, std::ios::binary);
    if (!in) {
        chart_problem_ = "cannot read " + settings_.chart_js + ": " + std::strerror(errno) +
                         " (install libjs-chart.js)";
        return;
    }
    // An empty file makes this insertion fail without an exception; the empty string tested below
    // is what reveals it.
    std::ostringstream text;
    text << in.rdbuf();
    chart_ = text.str();
    if (chart_.empty()) {
        chart_problem_ = settings_.chart_js + " is empty (reinstall libjs-chart.js)";
    }
}

std::optional<HttpAnswer> Console::answer(const RequestHead& head) const {
    const std::string_view path = head.path;
    if (path == "/console") {
        // Without the final slash a browser would resolve the page's relative links against /
        // instead of /console/.
        HttpAnswer moved =
            console_answer(301, "text/plain; charset=utf-8", "see /console/\n", kNeverKept);
        moved.headers += "Location: /console/\r\n";
        return moved;
    }
    if (path.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    // Tested after the prefix, so the API's other paths are still handed back on such a listener.
    if (settings_.plain_beyond_loopback) {
        return page(403, "The console needs TLS",
                    "This listener speaks plain HTTP on an address other than loopback, so the "
                    "page would send the API token in the clear. Start kestro-otpd serve with "
                    "--tls-cert and --tls-key, or on a loopback address reached through an SSH "
                    "tunnel.");
    }
    if (path == kChartPath) {
        if (!chart_problem_.empty()) {
            return console_answer(404, "text/plain; charset=utf-8",
                                  "The chart is off: " + chart_problem_ + "\n", kNeverKept);
        }
        return console_answer(200, "text/javascript; charset=utf-8", chart_, kChartCaching);
    }
    // /console/index.html leaves "index.html", and /console/ leaves an empty name, which stands
    // for the same file.
    std::string_view name = path.substr(kPrefix.size());
    if (name.empty()) {
        name = "index.html";
    }
    // The name is only compared whole with the table's entries, never opened as a path on disk.
    for (const ConsoleFile& file : console_files()) {
        if (file.name == name) {
            return console_answer(200, content_type_of(name), std::string(file.bytes),
                                  kFreshEachTime);
        }
    }
    return page(404, "Not found", "The console has no such page. Its start is /console/.");
}

} // namespace otpd

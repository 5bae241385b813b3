// The operator's console as the server answers it: every file with the headers that keep the
// page to its own origin, Chart.js from Debian's package, the refusal on a plain listener
// beyond loopback; and the files themselves, held to building the page without markup from data.
// What the page does in a browser is console_browser_test.py's.
#include "otpd_fixture.h"

#include "api/console.h"
#include "api/console_files.h"
#include "service/serve_config.h"

#include <httplib.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace otpd_test {
namespace {

constexpr const char* kToken = "t0k3n-for-the-console-0123456789ab";
// The header is compared as one whole string, so these pieces must join into exactly what the
// server sends, down to the space after each semicolon.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Binary mode keeps the bytes as they are on disk, ready for an exact comparison with a response
// body. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Used for served files, the redirect and the refusals alike, so a 404 or 403 that lost one of
// these headers fails as well. The text in what names the request, since several calls run in
// loops.
void expect_guarded(const httplib::Result& res, const std::string& what) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), kPolicy) << what;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    // Only its presence is checked here, because the value may differ by answer; the 404 cases
    // below pin no-store themselves.
    EXPECT_TRUE(res->has_header("Cache-Control")) << what;
}

class ConsoleTest : public OtpdTest {
  protected:
    // The order counts: the token file and the database must exist before the server process
    // starts, and the client needs the port that the running server reports. The strings in extra
    // go to serve_api for the tests that need other options.
    void start(const std::vector<std::string>& extra = {}) {
        write_secret(token_file, std::string(kToken) + "\n");
        enroll("alice", "CODE123456"); // the database the server opens
        server = serve_api(token_file, extra);
        ASSERT_TRUE(server->started());
        ASSERT_NE(server->http_port(), 0) << server_log();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->http_port());
        client->set_read_timeout(10, 0);
    }

    std::string token_file = dir.file("api.token");
    // Declared before the client, so it is destroyed after it: the client goes away while the
    // server still exists.
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(ConsoleTest, EveryAnswerCarriesTheHeadersAndTheFilesAsBuilt) {
    // Checked first, so that a machine without the package fails with the command that installs it
    // and not with a mismatch at the chart request further down.
    ASSERT_EQ(access(otpd::kDefaultChartJs, R_OK), 0)
        << otpd::kDefaultChartJs << " is missing: apt-get install libjs-chart.js "
        << "(scripts/deps.sh test)";
    start();
    const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
    };
    // With an empty table the loop below would pass without checking anything.
    ASSERT_FALSE(otpd::console_files().empty());
    for (const otpd::ConsoleFile& file : otpd::console_files()) {
        const std::string name(file.name);
        auto res = client->Get(("/console/" + name).c_str());
        expect_guarded(res, name);
        // The ASSERT inside expect_guarded returns from that helper only; this one ends the test
        // before res is dereferenced.
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << name;
        EXPECT_EQ(res->body, file.bytes) << name;
        // A file whose name has none of these suffixes gets no check of its Content-Type, so a new
        // kind of file needs its own row in types.
        for (const auto& [suffix, type] : types) {
            if (name.ends_with(suffix)) {
                EXPECT_EQ(res->get_header_value("Content-Type"), type) << name;
            }
        }
    }
    // The start page is index.html; HEAD is its GET without the body.
    auto start_page = client->Get("/console/");
    expect_guarded(start_page, "/console/");
    EXPECT_NE(start_page->body.find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
    auto head = client->Head("/console/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // A HEAD answer has no body to compare, so its announced length is held against the size of
    // the body that GET returned.
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(start_page->body.size()));

    // The httplib client does not follow redirects unless told to, so the 301 itself arrives here
    // and its Location can be read.
    auto moved = client->Get("/console");
    expect_guarded(moved, "/console");
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->get_header_value("Location"), "/console/");

    auto chart = client->Get("/console/vendor/chart.js");
    expect_guarded(chart, "chart.js");
    EXPECT_EQ(chart->status, 200);
    EXPECT_EQ(chart->body, slurp(otpd::kDefaultChartJs));

    // Nothing outside the table is served, whatever the path says.
    for (const char* path : {"/console/nope.js", "/console/../users.db", "/console/vendor/",
                             "/console/index.html/", "/console/%2e%2e/users.db"}) {
        // The list tries parent steps both plainly and as %2e%2e, which decodes to the same two
        // dots, and a real file name with a slash after it. Each must end as an ordinary 404.
        auto missing = client->Get(path);
        expect_guarded(missing, path);
        EXPECT_EQ(missing->status, 404) << path;
        EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-store") << path;
    }
    // The page is no way around the token: the API beside it still asks for it.
    auto listed = client->Get("/v1/users");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 401);
}

TEST_F(ConsoleTest, APlainListenerBeyondLoopbackRefusesTheConsoleSayingWhy) {
    start({"--http-listen", "0.0.0.0", "--allow-plain-http"});
    for (const char* path : {"/console/", "/console/app.js", "/console/vendor/chart.js"}) {
        auto res = client->Get(path);
        expect_guarded(res, path);
        EXPECT_EQ(res->status, 403) << path;
        EXPECT_NE(res->body.find("--tls-cert and --tls-key"), std::string::npos) << res->body;
    }
    EXPECT_NE(server_log().find("the console is refused on this plain HTTP listener"),
              std::string::npos)
        << server_log();
    // Only the console is refused: the same listener goes on answering its health check.
    auto health = client->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(ConsoleFiles, WithoutChartJsThePageIsServedAndTheChartSaysWhy) {
    // The class is used directly, without a server process, so the chart's path can point at a
    // file that does not exist.
    otpd::Console console(otpd::ConsoleSettings{.chart_js = "/nonexistent/chart.min.js"});
    EXPECT_NE(console.chart_problem().find("install libjs-chart.js"), std::string::npos);
    otpd::RequestHead head;
    head.method = "GET";
    head.path = "/console/vendor/chart.js";
    auto chart = console.answer(head);
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 404);
    EXPECT_NE(chart->body.find("/nonexistent/chart.min.js"), std::string::npos);
    head.path = "/console/";
    auto page = console.answer(head);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    head.path = "/v1/users";
    // For a path outside the console the result is empty, unlike the 404 above, so a caller can
    // tell "not mine" from "not found".
    EXPECT_FALSE(console.answer(head));
}

// The policy forbids inline script and style; the page must not need them, and it builds its
// elements with textContent, so no value from the server is ever parsed as markup.
TEST(ConsoleFiles, HoldNoInlineScriptStyleOrMarkupFromData) {
    // The lookahead searches for src= before the tag closes: a script tag with type="module"
    // src="app.js" passes, while one without src matches and fails the test.
    const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)");
    const std::regex inline_style(R"(<style|\sstyle=|\son[a-z]+=)");
    // The last alternative catches handlers assigned from a string, such as onclick = "go()";
    // assigning a function passes, since no quote follows the equals sign.
    const std::regex markup_sink(
        R"(innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function|setAttribute\('style'|\bon[a-z]+\s*=\s*['"`])");
    // Matches a query string that carries the token, for example /v1/users?token=, which would put
    // it into URLs.
    const std::regex token_in_url(R"(\?[^'"`]*token|[&?]access_token)");
    for (const otpd::ConsoleFile& file : otpd::console_files()) {
        const std::string name(file.name);
        const std::string text(file.bytes);
        if (name.ends_with(".html")) {
            EXPECT_FALSE(std::regex_search(text, inline_script)) << name;
            EXPECT_FALSE(std::regex_search(text, inline_style)) << name;
            EXPECT_EQ(text.find("http://"), std::string::npos) << name << ": another origin";
            EXPECT_EQ(text.find("https://"), std::string::npos) << name << ": another origin";
        }
        if (name.ends_with(".js")) {
            EXPECT_FALSE(std::regex_search(text, markup_sink)) << name;
            EXPECT_FALSE(std::regex_search(text, token_in_url)) << name;
            EXPECT_EQ(text.find("localStorage"), std::string::npos)
                << name << ": the token belongs in sessionStorage";
        }
    }
}

} // namespace
} // namespace otpd_test

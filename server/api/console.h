// The operator's console: GET /console/ and its files, answered from the API's listener without
// the token (they hold no data; every call the page makes carries it). Each answer carries the
// headers that keep the page to its own origin: no inline script or style, no framing, no
// referrer, no sniffing.
#pragma once

#include "transport/http_message.h"

#include <optional>
#include <string>

namespace otpd {

struct ConsoleSettings {
    // Chart.js as Debian installs it (libjs-chart.js), served at /console/vendor/chart.js;
    // empty or missing, the page works without its chart and says why. serve's is
    // kDefaultChartJs (service/serve_config.h).
    std::string chart_js;
    // The listener speaks plain HTTP beyond this machine: the page would carry the token in the
    // clear, so every console path answers 403 saying why instead.
    bool plain_beyond_loopback = false;
};

class Console {
  public:
    // Reads Chart.js once; a file that cannot be read is remembered with the reason.
    explicit Console(const ConsoleSettings& settings);

    // The answer to a GET or HEAD of `path`, when it is one of the console's; nothing for any
    // other path.
    std::optional<HttpAnswer> answer(const RequestHead& head) const;

    // Why the chart is off, empty when it is on; a file was named but cannot be served.
    const std::string& chart_problem() const { return chart_problem_; }
    bool chart_wanted() const { return !settings_.chart_js.empty(); }
    bool refused() const { return settings_.plain_beyond_loopback; }

  private:
    ConsoleSettings settings_;
    std::string chart_;
    std::string chart_problem_;
};

// The security headers every console answer carries, Cache-Control aside.
extern const char* const kConsoleHeaders;

} // namespace otpd

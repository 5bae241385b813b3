// The service's messages, with their repeats folded: the first of a kind is written at once,
// the like ones that follow within the window are only counted, and when the window ends one
// line tells how many there were ("... 2500 more like it in the last 10 s"). Messages are of a
// kind when they are the same but for their numbers (a peer's port, a count), so that a flood
// from many peers folds as one from a single peer does. Pure logic on the times it is given:
// the caller serialises it, writes what it returns, and asks for what is due now and then.
#pragma once

#include "protocol/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace otpd {

class LogFold {
  public:
    using Clock = std::chrono::steady_clock;

    // The values `serve` runs with are kLogFoldDefaults (service/serve_config.h).
    struct Settings {
        std::chrono::seconds window{0};
        // Kinds followed at once; messages of further kinds are counted together, so that no
        // flood of distinct messages can grow the table or the output.
        std::size_t max_kinds = 0;
    };

    struct Line {
        Severity severity;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    explicit LogFold(const Settings& settings) : settings_(settings) {}

    // What to write for `message` at `now`: the summaries of windows that have ended, then the
    // message itself unless it is folded.
    std::vector<Line> add(Severity severity, const std::string& message, Clock::time_point now);

    // The summaries of the windows that have ended by `now`.
    std::vector<Line> due(Clock::time_point now);

    // Every summary still held, at `now`, as on the way out.
    std::vector<Line> drain(Clock::time_point now);

  private:
    struct Kind {
        Severity severity;
        std::string first; // the message as first written
        Clock::time_point started;
        std::uint64_t folded = 0;
    };
    struct Others {
        Severity severity = Severity::info;
        Clock::time_point started;
        std::uint64_t folded = 0;
    };
    void collect(Clock::time_point now, bool all, std::vector<Line>& out);

    Settings settings_;
    std::unordered_map<std::string, Kind> kinds_;
    Others others_;
};

} // namespace otpd

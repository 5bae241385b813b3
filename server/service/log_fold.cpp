/*
 * Groups messages under a key without their numbers and counts those whose key already has an open
 * window. Each public call first sweeps the table, turning ended windows into summary lines, so a
 * new message is judged against windows still open. Once the table is full, messages of new kinds
 * share one counter with its own window.
 */
#include "service/log_fold.h"

#include <algorithm>

namespace otpd {

namespace {

// The severity, then the message with each run of digits made one '#'.
std::string kind_of(Severity severity, const std::string& message) {
    std::string key(name_of(severity));
    key += ':';
    bool in_digits = false;
    for (char c : message) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            key += c;
        } else if (!in_digits) {
            // One mark per run whatever its length: "port 80" and "port 50312" both become "port
            // #".
            key += '#';
        }
        in_digits = digit;
    }
    return key;
}

std::string summary(const std::string& what, std::uint64_t count,
                    LogFold::Clock::duration elapsed) {
    // Whole seconds, cut off: 10.9 s reads as 10.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    return what + " ... " + std::to_string(count) + " more like it in the last " +
           std::to_string(seconds) + " s";
}

// The more urgent of the two (error ranks before warning).
Severity graver(Severity a, Severity b) {
    // Relies on the enumerators being ordered from most to least urgent.
    return std::min(a, b);
}

} // namespace

std::vector<LogFold::Line> LogFold::add(Severity severity, const std::string& message,
                                        Clock::time_point now) {
    std::vector<Line> out;
    // Must precede the lookup: it drops kinds that have gone quiet, which frees their slots and
    // lets their next message be written in full.
    collect(now, false, out);
    const std::string key = kind_of(severity, message);
    if (auto it = kinds_.find(key); it != kinds_.end()) {
        ++it->second.folded;
        return out;
    }
    if (kinds_.size() >= settings_.max_kinds) {
        // The first message counted here opens the shared window; later ones can only raise its
        // severity.
        if (others_.folded == 0) {
            others_.started = now;
            others_.severity = severity;
        }
        others_.severity = graver(others_.severity, severity);
        ++others_.folded;
        return out;
    }
    kinds_.emplace(key, Kind{severity, message, now, 0});
    out.push_back({severity, message});
    return out;
}

std::vector<LogFold::Line> LogFold::due(Clock::time_point now) {
    std::vector<Line> out;
    collect(now, false, out);
    return out;
}

std::vector<LogFold::Line> LogFold::drain(Clock::time_point now) {
    std::vector<Line> out;
    collect(now, true, out);
    return out;
}

void LogFold::collect(Clock::time_point now, bool all, std::vector<Line>& out) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& kind = it->second;
        if (!all && now - kind.started < settings_.window) {
            ++it;
            continue;
        }
        // Nothing repeated within the window, so the kind is forgotten without a summary.
        if (kind.folded == 0) {
            it = kinds_.erase(it);
            continue;
        }
        out.push_back({kind.severity, summary(kind.first, kind.folded, now - kind.started)});
        if (all) {
            it = kinds_.erase(it);
            continue;
        }
        // Still coming, perhaps: the next window folds from the start, so that a steady flood
        // is one line a window.
        kind.started = now;
        // The entry stays, so the next like message is counted rather than written; a whole window
        // without one then erases it.
        kind.folded = 0;
        ++it;
    }
    if (others_.folded > 0 && (all || now - others_.started >= settings_.window)) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(now - others_.started).count();
        out.push_back({others_.severity, "... " + std::to_string(others_.folded) +
                                             " messages of other kinds in the last " +
                                             std::to_string(seconds) + " s"});
        // A zero count makes the next overflowing message open a fresh window.
        others_ = Others{};
    }
}

} // namespace otpd

// What the service tells the operator and systemd: its messages folded with their repeats, each
// with a severity and, when stderr is the journal, the "<N>" journald files it by; READY=1,
// WATCHDOG=1 and STOPPING=1 as datagrams to $NOTIFY_SOCKET.
#include "otpd_fixture.h"
#include "service/log_fold.h"
#include "service/serve_config.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <sstream>

namespace otpd_test {
namespace {

using otpd::LogFold;
using otpd::Severity;
using std::chrono::seconds;

TEST(LogFold, RepeatsWithinTheWindowAreToldAsOneLine) {
    LogFold fold(otpd::kLogFoldDefaults); // 10 s
    const auto t0 = LogFold::Clock::time_point{} + seconds(1000);
    struct Step {
        int at; // seconds after t0; a message, or nullptr to ask for what is due
        Severity severity;
        const char* message;
        std::vector<std::string> written; // "severity: text"
    } steps[] = {
        {0, Severity::error, "the disk is full", {"error: the disk is full"}},
        {1, Severity::error, "the disk is full", {}},
        {2, Severity::error, "the disk is full", {}},
        // The same words at another severity are another kind.
        {2, Severity::warning, "the disk is full", {"warning: the disk is full"}},
        // Only the numbers differ: the same kind (many peers, one flood).
        {3,
         Severity::info,
         "10.0.0.1:4000: dropped at frame 1",
         {"info: 10.0.0.1:4000: dropped at frame 1"}},
        {4, Severity::info, "10.0.0.2:4711: dropped at frame 1", {}},
        {4,
         Severity::info,
         "10.0.0.2:4711: dropped at frame two",
         {"info: 10.0.0.2:4711: dropped at frame two"}},
        {9, Severity::error, nullptr, {}},
        // The error's window has ended: its count, and it keeps folding a steady flood.
        {10,
         Severity::error,
         nullptr,
         {"error: the disk is full ... 2 more like it in the last 10 s"}},
        {11, Severity::error, "the disk is full", {}},
        // The warning's window had nothing more; the next one is written whole.
        {12, Severity::warning, "the disk is full", {"warning: the disk is full"}},
        {13,
         Severity::info,
         nullptr,
         {"info: 10.0.0.1:4000: dropped at frame 1 ... 1 more like it in the last 10 s"}},
        {20,
         Severity::error,
         nullptr,
         {"error: the disk is full ... 1 more like it in the last 10 s"}},
        // A window without repeats is forgotten: the next is news again.
        {30, Severity::error, nullptr, {}},
        {31, Severity::error, "the disk is full", {"error: the disk is full"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("+" + std::to_string(s.at) + " " + (s.message ? s.message : "(due)"));
        const auto now = t0 + seconds(s.at);
        auto lines = s.message ? fold.add(s.severity, s.message, now) : fold.due(now);
        std::vector<std::string> written;
        for (const auto& line : lines) {
            written.push_back(std::string(otpd::name_of(line.severity)) + ": " + line.text);
        }
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, s.written);
    }
    // On the way out every count still held is told.
    auto last = fold.drain(t0 + seconds(35));
    ASSERT_EQ(last.size(), 0u);
    EXPECT_EQ(fold.add(Severity::error, "the disk is full", t0 + seconds(36)).size(), 1u);
    EXPECT_EQ(fold.add(Severity::error, "the disk is full", t0 + seconds(36)).size(), 0u);
    last = fold.drain(t0 + seconds(37));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].text, "the disk is full ... 1 more like it in the last 1 s");
}

TEST(LogFold, AFloodOfDistinctMessagesIsCountedNotWritten) {
    LogFold fold({.window = seconds(10), .max_kinds = 3});
    const auto t0 = LogFold::Clock::time_point{} + seconds(1000);
    std::size_t written = 0;
    for (int i = 0; i < 1000; ++i) {
        // Distinct even with their numbers folded.
        std::string word(static_cast<std::size_t>(1 + i % 40), 'x');
        written += fold.add(i % 2 ? Severity::warning : Severity::error,
                            "kind " + word + " " + std::to_string(i), t0)
                       .size();
    }
    EXPECT_EQ(written, 3u);
    auto summary = fold.due(t0 + seconds(10));
    ASSERT_FALSE(summary.empty());
    const auto& others = summary.back();
    EXPECT_EQ(others.severity, Severity::error); // the gravest of them
    EXPECT_NE(others.text.find("messages of other kinds in the last 10 s"), std::string::npos)
        << others.text;
}

// Bad public values, each from a connection of its own: a warning for each peer, folded into
// one whole line and a count.
class ServiceLogTest : public OtpdTest {
  protected:
    void SetUp() override { enroll("alice", "CODE123456"); }

    void flood(int port, int peers) {
        for (int i = 0; i < peers; ++i) {
            TokenConnection conn(port);
            ASSERT_TRUE(conn.read_frame());
            ASSERT_TRUE(conn.send_frame(Bytes{1}));
            ASSERT_TRUE(conn.closed_by_server(20000));
        }
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(server_log());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    static std::size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
};

TEST_F(ServiceLogTest, RepeatedLinesAreFoldedAndCarryTheirSeverity) {
    struct Case {
        const char* what;
        bool journal;     // JOURNAL_STREAM names the server's stderr
        const char* mark; // what starts each of the service's lines
    } cases[] = {
        {"on a terminal or in a file", false, "kestro-otpd: "},
        {"in the journal", true, "<"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log file the server's stderr is, made first so that its inode is known.
        { std::ofstream(log_path, std::ios::trunc); }
        struct stat st {};
        ASSERT_EQ(stat(log_path.c_str(), &st), 0);
        const std::string stream =
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (c.journal ? 0 : 1));
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        // The flood comes from one address, faster than the rate of new connections one address
        // may open.
        auto server =
            serve({"--group", "modp512", "--allow-weak-group", "--registration-rate", "10000"});
        unsetenv("JOURNAL_STREAM");
        ASSERT_TRUE(server->started());
        constexpr int kPeers = 500;
        flood(server->port(), kPeers);
        ASSERT_EQ(server->stop(SIGTERM), 0);

        const auto lines = log_lines();
        const std::string warning =
            c.journal ? "<4>kestro-otpd: warning: " : "kestro-otpd: warning: ";
        const std::string notice = c.journal ? "<5>kestro-otpd: notice: " : "kestro-otpd: notice: ";
        // One line whole, then counts that add up to the rest: a single count at the exit
        // unless the flood outlasted a window.
        int whole = 0;
        long long folded = 0;
        int summaries = 0;
        const std::string more = " ... ";
        for (const auto& line : lines) {
            if (line.find("public value outside") == std::string::npos) {
                continue;
            }
            EXPECT_EQ(line.rfind(warning + "127.0.0.1:", 0), 0u) << line;
            if (auto at = line.find(more); at != std::string::npos) {
                ++summaries;
                folded += std::stoll(line.substr(at + more.size()));
                EXPECT_NE(line.find(" more like it in the last "), std::string::npos) << line;
            } else {
                ++whole;
                EXPECT_TRUE(line.ends_with("public value outside 1 < pub < p-1")) << line;
            }
        }
        EXPECT_EQ(whole, 1) << server_log();
        EXPECT_EQ(folded, kPeers - 1) << server_log();
        EXPECT_GE(summaries, 1);
        EXPECT_EQ(count_with(lines, notice + "signal 15, shutting down"), 1u) << server_log();
        // Every message of the service is marked; the audit lines are JSON of their own.
        for (const auto& line : lines) {
            if (!line.starts_with("{")) {
                EXPECT_EQ(line.rfind(c.mark, 0), 0u) << line;
            }
        }
    }
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), address.sun_path);
        const bool abstract = name[0] == '@';
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (abstract ? 0 : 1));
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (name_[0] == '/') {
            unlink(name_.c_str());
        }
    }
    bool bound() const { return bound_; }

    // The next datagram, or nothing within `timeout_ms`.
    std::optional<std::string> next(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(ServiceLogTest, TellsSystemdReadyWatchdogAndStopping) {
    struct Case {
        const char* what;
        std::string socket;
        const char* watchdog_pid; // nullptr: unset
        bool pings;
    } cases[] = {
        {"a socket path", dir.file("notify"), nullptr, true},
        {"an abstract socket", "@kestro-otpd-notify-" + std::to_string(getpid()), nullptr, true},
        {"the watchdog is another process's", dir.file("notify-other"), "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket systemd(c.socket);
        ASSERT_TRUE(systemd.bound());
        setenv("NOTIFY_SOCKET", c.socket.c_str(), 1);
        setenv("WATCHDOG_USEC", "200000", 1);
        if (c.watchdog_pid != nullptr) {
            setenv("WATCHDOG_PID", c.watchdog_pid, 1);
        }
        auto server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--db", db, "--group", "modp512", "--allow-weak-group"},
            log_path);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        ASSERT_TRUE(server->started()) << server_log();
        auto ready = systemd.next(10000);
        ASSERT_TRUE(ready);
        EXPECT_EQ(*ready,
                  "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(server->port()));
        int pings = 0;
        for (auto got = systemd.next(c.pings ? 5000 : 1000); got; got = systemd.next(1000)) {
            EXPECT_EQ(*got, "WATCHDOG=1");
            if (++pings == 3) {
                break;
            }
        }
        EXPECT_EQ(pings, c.pings ? 3 : 0);
        ASSERT_EQ(server->stop(SIGTERM), 0);
        std::optional<std::string> last;
        while (auto got = systemd.next(1000)) {
            last = got;
        }
        EXPECT_EQ(last, "STOPPING=1");
    }
}

} // namespace
} // namespace otpd_test

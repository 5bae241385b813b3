// QueryNetworkTime against a real time server: chronyd on 127.0.0.1 port 123, started for the
// test with its own configuration in a temporary directory and stopped afterwards.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/iotplib.h"
#include "kestro/agent/otplib.h"
#include "kestro/nettime/net_time_stamp.h"
#include "kestro/nettime/query_network_time.h"
#include "temp_dir.h"

namespace kestro::nettime {
namespace {

constexpr const char* kChronyd = "/usr/sbin/chronyd";

// Why port 123 on loopback cannot be ours, or empty when it can.
std::string WhyPort123IsUnavailable() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("no UDP socket: ") + std::strerror(errno);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(123);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    const int error = errno;
    ::close(fd);
    if (bound == 0)
        return "";
    if (error == EACCES || error == EPERM)
        return "binding port 123 needs root (or CAP_NET_BIND_SERVICE)";
    return std::string("port 123 on 127.0.0.1 is taken: ") + std::strerror(error);
}

// One SNTP exchange of our own, to see whether the server answers yet.
bool ServerAnswers() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(123);
    unsigned char packet[48] = {0x1B};
    bool answered = false;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        send(fd, packet, sizeof packet, 0) == static_cast<ssize_t>(sizeof packet)) {
        pollfd entry{fd, POLLIN, 0};
        answered = poll(&entry, 1, 200) == 1 && recv(fd, packet, sizeof packet, 0) >= 48;
    }
    if (fd >= 0)
        ::close(fd);
    return answered;
}

// Whether a seconds field belongs to some instant from one second before `from` to one second
// after `to`: the server's clock is read between two readings of ours, and the two clocks may
// stand a fraction of a second apart, so a tick can fall between them.
bool SecondWithin(int second, std::time_t from, std::time_t to) {
    for (std::time_t t = from - 1; t <= to + 1; ++t)
        if (second == static_cast<int>(t % 60))
            return true;
    return false;
}

class ChronyServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kChronyd))
            GTEST_SKIP() << kChronyd << " is not installed (Debian package chrony)";
        const std::string why = WhyPort123IsUnavailable();
        if (!why.empty())
            GTEST_SKIP() << why;

        const auto conf = (state_.Path() / "chrony.conf").string();
        std::ofstream(conf) << "port 123\n"
                            << "bindaddress 127.0.0.1\n"
                            << "allow 127.0.0.1\n"
                            << "local stratum 10\n"
                            << "cmdport 0\n"
                            << "bindcmdaddress /\n"
                            << "pidfile " << (state_.Path() / "chronyd.pid").string() << "\n"
                            << "driftfile " << (state_.Path() / "drift").string() << "\n";
        log_ = (state_.Path() / "chronyd.log").string();

        pid_ = fork();
        ASSERT_GE(pid_, 0) << std::strerror(errno);
        if (pid_ == 0) {
            // Should the test die, chronyd goes with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            // -x: never touch the computer's clock; -d: stay in the foreground; -u root: keep
            // the credentials, so the parent-death signal stays armed.
            execl(kChronyd, "chronyd", "-f", conf.c_str(), "-x", "-d", "-u", "root",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!ServerAnswers()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << "chronyd ended before it answered:\n" << Log();
            }
            if (std::chrono::steady_clock::now() > deadline)
                FAIL() << "chronyd did not answer within 15 s:\n" << Log();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void TearDown() override {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    kestro::testing::TempDir state_;
    std::string log_;
    pid_t pid_ = -1;
};

// QueryNetworkTime itself: the INI file in the current directory, port 123.
TEST_F(ChronyServerTest, NetworkTimeAgreesWithTheLocalClock) {
    kestro::testing::TempDir work;
    work.Write("KestroConfiguration.ini", "[Environment]\nNTPServer=127.0.0.1\n");
    const auto home = std::filesystem::current_path();
    std::filesystem::current_path(work.Path());
    NetworkTime out{};
    const std::time_t before = std::time(nullptr);
    const int result = QueryNetworkTime(out);
    const std::time_t after = std::time(nullptr);
    std::filesystem::current_path(home);
    ASSERT_EQ(result, 0) << Log();

    std::tm tm{};
    tm.tm_year = out.year - 1900;
    tm.tm_mon = out.month - 1;
    tm.tm_mday = out.day;
    tm.tm_hour = out.hour;
    tm.tm_min = out.minute;
    tm.tm_sec = out.second;
    const std::time_t network = timegm(&tm);
    std::cout << "chronyd says " << out.text << "; the local clock read " << before << " to "
              << after << ", the network time is " << network << "\n";
    EXPECT_GE(network, before - 1);
    EXPECT_LE(network, after + 1);
    // The second field is the local clock's second, give or take the tick between the clocks.
    EXPECT_TRUE(SecondWithin(out.second, before, after))
        << out.second << " vs the local clock's " << before % 60 << " to " << after % 60;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", out.year, out.month, out.day,
                  out.hour, out.minute, out.second);
    EXPECT_STREQ(out.text, text);
}

// The two methods of the token object, as a host calls them: the text is the network time in
// UTC, the second is its seconds field, and neither touches the token store.
TEST_F(ChronyServerTest, TheTimeMethodsReportTheServersTime) {
    kestro::testing::TempDir work;
    work.Write("KestroConfiguration.ini", "[Environment]\nNTPServer=127.0.0.1\n");
    const auto store = work.Path() / "store";
    setenv("KESTRO_HOME", store.c_str(), 1);
    IOTPLib* token = nullptr;
    ASSERT_EQ(agent::CreateOTPLib(nullptr, agent::kIidIOTPLib, reinterpret_cast<void**>(&token)),
              S_OK);
    const auto home = std::filesystem::current_path();
    std::filesystem::current_path(work.Path());
    BSTR text = nullptr;
    int second = -2;
    const std::time_t before = std::time(nullptr);
    const HRESULT textResult = token->GetNtpTime(&text);
    const HRESULT secondResult = token->GetNtpTimeSecond(&second);
    const std::time_t after = std::time(nullptr);
    std::filesystem::current_path(home);
    token->Release();
    unsetenv("KESTRO_HOME");

    EXPECT_EQ(textResult, S_OK);
    EXPECT_EQ(secondResult, S_OK);
    ASSERT_NE(text, nullptr);
    const std::u16string wide(text, SysStringLen(text));
    SysFreeString(text);
    ASSERT_EQ(wide.size(), 19u) << Log();
    const std::string ascii(wide.begin(), wide.end());
    std::tm tm{};
    ASSERT_NE(strptime(ascii.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << ascii;
    const std::time_t network = timegm(&tm);
    EXPECT_GE(network, before - 1) << ascii;
    EXPECT_LE(network, after + 1) << ascii;
    EXPECT_GE(second, 0);
    EXPECT_LE(second, 59);
    EXPECT_TRUE(SecondWithin(second, before, after))
        << second << " vs the local clock's " << before % 60 << " to " << after % 60;
    EXPECT_FALSE(std::filesystem::exists(store)) << "the time methods touched the token store";
}

} // namespace
} // namespace kestro::nettime

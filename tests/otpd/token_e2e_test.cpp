// The real token against the real server: the built kestro program and agent library, with a
// private KESTRO_HOME and a KestroConfiguration.ini beside a private copy of kestro, registering
// with `kestro-otpd serve` on loopback.
#include "otpd_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace otpd_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSecrets = "KEY-0123456789ABCDEF\n135790\n";

class TokenTest : public OtpdTest {
  protected:
    void SetUp() override {
        fs::create_directories(dir.file("bin"));
        kestro_ = dir.file("bin/kestro");
        fs::copy_file(KESTRO_PROGRAM, kestro_);
        ASSERT_EQ(kestro({"regsvr", KESTRO_AGENT_LIBRARY}).exit_code, 0);
    }

    void start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--group", "modp1024"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = serve(args);
        ASSERT_TRUE(server_->started());
        std::ofstream(dir.file("bin/KestroConfiguration.ini"))
            << "[OTPServer]\nIP=127.0.0.1\nPort=" << server_->port() << "\n";
    }

    // Starts kestro with `input` on standard input; the caller waits for it or kills it.
    pid_t spawn(const std::vector<std::string>& args, const std::string& input) {
        std::ofstream(dir.file("stdin")) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, dir.file("stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env_text = {"KESTRO_HOME=" + dir.file("home"),
                                             "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        std::vector<char*> env;
        for (auto& e : env_text) {
            env.push_back(e.data());
        }
        env.push_back(nullptr);
        std::vector<std::string> copy = args;
        std::vector<char*> argv = {kestro_.data()};
        for (auto& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, kestro_.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    CommandResult finish(pid_t pid) {
        CommandResult r;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            r.exit_code = WEXITSTATUS(status);
        }
        r.out = read_file(dir.file("stdout"));
        r.err = read_file(dir.file("stderr"));
        return r;
    }

    CommandResult kestro(const std::vector<std::string>& args, const std::string& input = "") {
        return finish(spawn(args, input));
    }

    // Registers the token as `user`, seals it and returns a passcode of the current step.
    std::string passcode() {
        CommandResult sealed = kestro({"set-pin", "--stdin"}, kSecrets);
        EXPECT_EQ(sealed.exit_code, 0) << sealed.err;
        CommandResult r = kestro({"passcode", "--json", "--stdin"}, kSecrets);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0 ? nlohmann::json::parse(r.out)["passcode"].get<std::string>()
                                : std::string();
    }

    int verify(const std::string& user, const std::string& code) {
        return run_otpd({"verify", "--db", db, user, code}).exit_code;
    }

    std::string kestro_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(TokenTest, CodePage949NamesRegisterVerifyAndShowTheirLabel) {
    enroll("한글", "CODE123456", {"--label", "한글라벨"});
    start_server();
    CommandResult reg = kestro({"register", "--id", "한글", "--auth-code", "-"}, "CODE123456\n");
    ASSERT_EQ(reg.exit_code, 0) << reg.err << server_log();
    auto info = nlohmann::json::parse(kestro({"info", "--json"}).out);
    EXPECT_EQ(info["label"], "한글라벨");
    std::string code = passcode();
    EXPECT_EQ(verify("한글", code), 0);
    EXPECT_EQ(verify("한글", code), 3);

    // A name code page 949 cannot hold can never be sent by the token, so it is never enrolled.
    CommandResult refused = run_otpd({"enroll", "--db", db, "josé", "CODE123456"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("code page 949, which has no 'é'"), std::string::npos)
        << refused.err;
    CommandResult unknown =
        kestro({"register", "--id", "josé", "--auth-code", "-"}, "CODE123456\n");
    EXPECT_NE(unknown.exit_code, 0);
}

// `kestro register` killed at random moments: whatever it had done, a plain retry with the same
// code registers and gives a passcode the server verifies.
TEST_F(TokenTest, KilledRegistrationsCanBeRetried) {
    constexpr int kRounds = 120;
    // How long one registration takes here; the kills land anywhere from before its start to
    // a little after its usual end.
    enroll("probe", "CODE123456");
    start_server();
    auto started = Clock::now();
    ASSERT_EQ(kestro({"register", "--id", "probe", "--auth-code", "-"}, "CODE123456\n").exit_code,
              0);
    auto usual = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    std::random_device entropy;
    unsigned seed = entropy();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, usual.count() * 3 / 2);
    SCOPED_TRACE("random seed " + std::to_string(seed) + ", a registration takes " +
                 std::to_string(usual.count()) + " us");

    int reply_lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string user = "user" + std::to_string(round);
        const std::string code = "CODE" + std::to_string(100000 + round);
        enroll(user, code);
        pid_t pid = spawn({"register", "--id", user, "--auth-code", "-"}, code + "\n");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        kill(pid, SIGKILL);
        finish(pid);
        if (read_user(db, user)->registered) {
            ++reply_lost; // the server had answered; the token may or may not have stored it
        }
        CommandResult retry = kestro({"register", "--id", user, "--auth-code", "-"}, code + "\n");
        ASSERT_EQ(retry.exit_code, 0) << retry.err;
        EXPECT_EQ(retry.err.find("PB0102"), std::string::npos) << retry.err;
        std::string passcode_now = passcode();
        ASSERT_EQ(verify(user, passcode_now), 0) << passcode_now;
    }
    // The kills must have hit both sides of the server's answer for the loop to show anything.
    EXPECT_GT(reply_lost, 0);
    EXPECT_LT(reply_lost, kRounds);
    // Retries that came after a delivered reply were answered with the same seed. The log may
    // still hold a "code-used": a killed token's request the server read only after the retry's
    // passcode was verified is rightly refused, to a peer that is gone; what the token itself
    // was answered is checked in each round above.
    std::string log = server_log();
    EXPECT_NE(log.find("\"outcome\":\"repeated\""), std::string::npos);
}

} // namespace
} // namespace otpd_test

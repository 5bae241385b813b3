// Calls from several threads and from several processes at once.
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "agent_test_support.h"
#include "kestro/agent/passcode.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

constexpr std::u16string_view kKey = u"thread-key-0123456789";
constexpr std::u16string_view kPin = u"314159";

class ConcurrencyTest : public AgentTest {};

// Without the body lock the crypto library's shared cipher engine would mix one thread's key
// into another's record, which shows as a wrong passcode or "000000".
TEST_F(ConcurrencyTest, ThreadsOnSeparateObjectsNeverGetAWrongPasscode) {
    Register(TestSeed(), DefaultEnvInfo());
    {
        Token token;
        ASSERT_EQ(token.SetPin(kKey, kPin), 0);
    }
    const std::string expected =
        ReferencePasscode(TestSeed(), PasscodeCounter(kPasscodeTestDefaultTime, 30), 6);
    std::atomic<int> wrong{0}, refusedChanges{0}, calls{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            Token token;
            while (std::chrono::steady_clock::now() < deadline) {
                if (i % 2 == 1 && token.ChangePin(kKey, kPin) != 0)
                    ++refusedChanges;
                if (token.Fetch(kKey, kPin) != expected)
                    ++wrong;
                ++calls;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refusedChanges.load(), 0);
    EXPECT_GT(calls.load(), 8);
    Token token;
    EXPECT_EQ(token.Fetch(kKey, kPin), expected);
}

// Two processes: one keeps re-registering and sealing under alternating PINs, the other keeps
// reading. Every VMData the reader sees is one of the two whole records, and every passcode is
// either right for its PIN or the failure passcode.
TEST_F(ConcurrencyTest, TwoProcessesNeverSeeATornRecord) {
    const std::u16string_view pins[2] = {u"111111", u"222222"};
    const std::string expected =
        ReferencePasscode(TestSeed(), PasscodeCounter(kPasscodeTestDefaultTime, 30), 6);
    constexpr auto kRun = std::chrono::milliseconds(2000);

    auto child = [&](auto&& work) -> pid_t {
        pid_t pid = fork();
        if (pid == 0) {
            int code = work();
            _exit(code);
        }
        return pid;
    };

    // Learn the two records first, in a scratch child so this process never opens the store
    // before forking.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t learner = child([&] {
        unsigned char records[2][kVmDataSize];
        for (int i = 0; i < 2; ++i) {
            Register(TestSeed(), DefaultEnvInfo());
            Token token;
            if (token.SetPin(kKey, pins[i]) != 0)
                return 2;
            std::vector<unsigned char> vm = OpenedVmData();
            if (vm.size() != kVmDataSize)
                return 3;
            std::copy(vm.begin(), vm.end(), records[i]);
        }
        return write(fds[1], records, sizeof records) == sizeof records ? 0 : 4;
    });
    int status = 0;
    ASSERT_EQ(waitpid(learner, &status, 0), learner);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unsigned char records[2][kVmDataSize];
    ASSERT_EQ(read(fds[0], records, sizeof records), static_cast<ssize_t>(sizeof records));
    close(fds[0]);
    close(fds[1]);

    pid_t writer = child([&] {
        const auto end = std::chrono::steady_clock::now() + kRun;
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            Register(TestSeed(), DefaultEnvInfo());
            Token token;
            if (token.SetPin(kKey, pins[i % 2]) != 0)
                return 5;
        }
        return 0;
    });
    pid_t reader = child([&] {
        const auto end = std::chrono::steady_clock::now() + kRun;
        int reads = 0;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<unsigned char> vm = OpenedVmData();
            if (vm.size() != kVmDataSize || (!std::equal(vm.begin(), vm.end(), records[0]) &&
                                             !std::equal(vm.begin(), vm.end(), records[1])))
                return 6;
            Token token;
            for (std::u16string_view pin : pins) {
                std::string code = token.Fetch(kKey, pin);
                if (code != expected && code != "000000")
                    return 7;
            }
            ++reads;
        }
        return reads > 0 ? 0 : 8;
    });
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
}

} // namespace
} // namespace kestro::agent::test

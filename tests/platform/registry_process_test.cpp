// The store shared by processes: killed writers and concurrent writers.
#include "kestro/platform/registry.h"
#include "kestro/platform/registry_group.h"

#include "user_home.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestro::platform;

// A record is one byte value repeated 48 times, so a value mixed from two writes matches no record
// and shows up as torn.
constexpr std::uint32_t kRecord = 48;
using Record = std::array<unsigned char, kRecord>;

Record Filled(unsigned char byte) {
    Record r;
    r.fill(byte);
    return r;
}

// Creates the key when it is absent and returns null when the call fails. The caller owns the
// handle and closes it with RegistryClose.
RegistryKey StoreKey() {
    RegistryKey key = nullptr;
    if (RegistryCreate(RegistryRootKey(RegistryRoot::CurrentUser), "Software\\Kestro", &key) !=
        kErrorSuccess)
        return nullptr;
    return key;
}

long Write(RegistryKey key, const Record& r) {
    return RegistrySetValue(key, "VMData", kRegBinary, r.data(), kRecord);
}

// Reads the record; true when it is exactly one of the allowed ones, whole.
bool ReadsOneOf(RegistryKey key, std::initializer_list<Record> allowed, long* error) {
    // 16 bytes more than a record, so a value that is somewhat too long is still read and then
    // refused by the size check.
    unsigned char got[kRecord + 16];
    std::uint32_t size = sizeof got;
    *error = RegistryQueryValue(key, "VMData", nullptr, got, &size);
    if (*error != kErrorSuccess || size != kRecord)
        return false;
    for (const Record& r : allowed)
        if (std::memcmp(got, r.data(), kRecord) == 0)
            return true;
    return false;
}

TEST(RegistryProcesses, KilledWriterLeavesOldOrNewValueWhole) {
    kestro::testing::UserHome home;
    const Record a = Filled(0xA5), b = Filled(0x5A);
    RegistryKey key = StoreKey();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(Write(key, a), kErrorSuccess);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(2000, 30000);
    bool sawNewValue = false;
    for (int round = 0; round < 25; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            RegistryKey own = StoreKey();
            // Writes b, a, b, a and so on without end, as i = 0 gives b. A failed write leaves
            // with exit code 3, which the parent tells from a death by SIGKILL.
            for (unsigned long i = 0;; ++i)
                if (Write(own, (i & 1) ? a : b) != kErrorSuccess)
                    _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the writer is gone, so the read below sees what it left behind and not a
        // write in progress.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with exit " << WEXITSTATUS(status);

        long error = 0;
        EXPECT_TRUE(ReadsOneOf(key, {a, b}, &error)) << "round " << round << " error " << error;
        // The parent never writes b, so finding b proves that a child's write got through. A round
        // that ends on a tells nothing, as a was there from the start.
        sawNewValue = sawNewValue || ReadsOneOf(key, {b}, &error);
    }
    // Otherwise no kill ever landed while the writer was at work.
    EXPECT_TRUE(sawNewValue);
    RegistryClose(key);
}

TEST(RegistryProcesses, ConcurrentWritersAndReadersNeverFailOrTear) {
    kestro::testing::UserHome home;
    const Record mine[] = {Filled(0x11), Filled(0x22)};
    const Record theirs[] = {Filled(0x33), Filled(0x44)};
    constexpr int kRounds = 300;

    // Both start on an empty directory, so creating the database races too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // One side's half of the race: it alternates its two records and reads back after each write.
    // The return value doubles as the child's exit code and names the step that failed: 2 open, 3
    // write, 4 read.
    auto work = [&](const Record(&own)[2]) -> int {
        RegistryKey key = StoreKey();
        if (!key)
            return 2;
        for (int i = 0; i < kRounds; ++i) {
            if (Write(key, own[i & 1]) != kErrorSuccess)
                return 3;
            long error = 0;
            // The other process may write between this write and this read, so all four records
            // are allowed.
            if (!ReadsOneOf(key, {mine[0], mine[1], theirs[0], theirs[1]}, &error))
                return 4;
        }
        RegistryClose(key);
        return 0;
    };
    // _exit ends the child without running destructors; that of home would remove the directory
    // the parent still works in.
    if (child == 0)
        _exit(work(theirs));
    // Runs while the child does its own rounds. EXPECT lets the test go on after a failure, so the
    // child is still waited for.
    EXPECT_EQ(work(mine), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The ids of keys this process remembers are only good while no other process changed the store:
// here another one moves the key, and a key of other values takes its old id.
TEST(RegistryProcesses, SeveralValuesFollowAKeyAnotherProcessReplaced) {
    kestro::testing::UserHome home;
    RegistryKey user = RegistryRootKey(RegistryRoot::CurrentUser);
    RegistryKey key = StoreKey();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(Write(key, Filled(0x01)), kErrorSuccess);
    RegistryClose(key);
    // Reads by path and not through an open key, so each call has to find the key anew. An error
    // of the whole call takes precedence over the result of the single value.
    auto read = [&](unsigned char* got) {
        RegistryValueQuery q;
        q.name = "VMData";
        q.data = got;
        q.size = kRecord;
        const long rc = RegistryQueryValues(user, "Software\\Kestro", &q, 1);
        return rc == kErrorSuccess ? q.result : rc;
    };
    unsigned char got[kRecord];
    // Makes this process look the path up once before the child changes the store.
    ASSERT_EQ(read(got), kErrorSuccess);
    EXPECT_EQ(got[0], 0x01);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RegistryKey own = StoreKey();
        if (!own || RegistryDeleteValue(own, "VMData") != kErrorSuccess)
            _exit(1);
        RegistryClose(own);
        RegistryKey other = nullptr;
        // The other key is made after the old one is gone and before StoreKey brings it back, so
        // it can take the freed id. It holds 0x0D: a read by a stale id would give 0x0D instead of
        // 0x02.
        if (RegistryDeleteKey(user, "Software\\Kestro") != kErrorSuccess ||
            RegistryCreate(user, "Software\\Other", &other) != kErrorSuccess ||
            Write(other, Filled(0x0D)) != kErrorSuccess)
            _exit(2);
        own = StoreKey();
        _exit(own && Write(own, Filled(0x02)) == kErrorSuccess ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(read(got), kErrorSuccess);
    EXPECT_EQ(got[0], 0x02);
}

// Values written together are read together: another process keeps replacing both of a pair in
// one group while this one reads the two with one call.
TEST(RegistryProcesses, SeveralValuesComeFromOneStateOfTheStore) {
    kestro::testing::UserHome home;
    RegistryKey key = StoreKey();
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(Write(key, Filled(0)), kErrorSuccess);
    ASSERT_EQ(RegistrySetValue(key, "EnvInfo", kRegBinary, Filled(0).data(), kRecord),
              kErrorSuccess);
    RegistryClose(key);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RegistryKey own = StoreKey();
        // The cast wraps, so i = 256 stores 0 and i = 257 stores 1 again. The reader compares the
        // two values of one read with each other, so repeats do not matter.
        for (int i = 1; i <= 400; ++i) {
            RegistryGroup group(true);
            const Record r = Filled(static_cast<unsigned char>(i));
            if (!own || group.status() != kErrorSuccess || Write(own, r) != kErrorSuccess ||
                RegistrySetValue(own, "EnvInfo", kRegBinary, r.data(), kRecord) != kErrorSuccess ||
                group.Commit() != kErrorSuccess)
                _exit(1);
        }
        _exit(0);
    }
    int reads = 0, mismatched = 0, status = 0;
    // waitpid gives 0 while the child runs, so the reads go on until it ends, and status then
    // holds how it ended.
    while (waitpid(child, &status, WNOHANG) == 0) {
        Record vm{}, env{};
        RegistryValueQuery q[2];
        q[0].name = "VMData";
        q[0].data = vm.data();
        q[0].size = kRecord;
        q[1].name = "EnvInfo";
        q[1].data = env.data();
        q[1].size = kRecord;
        ASSERT_EQ(RegistryQueryValues(RegistryRootKey(RegistryRoot::CurrentUser),
                                      "Software\\Kestro", q, 2),
                  kErrorSuccess);
        ASSERT_EQ(q[0].result, kErrorSuccess);
        ASSERT_EQ(q[1].result, kErrorSuccess);
        mismatched += vm != env;
        ++reads;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mismatched, 0) << "of " << reads << " reads";
}

TEST(RegistryThreads, ThreadsOfOneProcessShareTheStoreSafely) {
    kestro::testing::UserHome home;
    const Record records[] = {Filled(0x61), Filled(0x62), Filled(0x63), Filled(0x64)};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and must live until the joins below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            RegistryKey key = StoreKey();
            if (!key) {
                ++failures;
                return;
            }
            for (int i = 0; i < 100; ++i) {
                long error = 0;
                if (Write(key, records[t]) != kErrorSuccess ||
                    !ReadsOneOf(key, {records[0], records[1], records[2], records[3]}, &error))
                    ++failures;
            }
            RegistryClose(key);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

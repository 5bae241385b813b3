// A process killed in the middle of a method's writes: the store keeps the state from before the
// method or the one after it, never a mix. A child registers and seals in a loop, each round with
// its own seed and token information, and is killed at random moments.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "agent_test_support.h"
#include "kestro/agent/pin_vault.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

constexpr char kKey[] = "KEY-0123456789ABCDEF";
constexpr char kPin[] = "135790";

// Round r's seed and EnvInfo both carry r, so a seed can be matched to its token information.
void RoundRecords(unsigned round, unsigned char seed[kSeedSize], unsigned char env[kEnvInfoSize]) {
    std::memset(seed, 0, kSeedSize);
    std::memcpy(seed, &round, sizeof round);
    const std::vector<unsigned char> base = DefaultEnvInfo();
    std::memcpy(env, base.data(), kEnvInfoSize);
    std::snprintf(reinterpret_cast<char*>(env), 12, "R%010u", round);
    env[11] = ' ';
}

unsigned RoundOfSeed(const unsigned char seed[kSeedSize]) {
    unsigned round = 0;
    std::memcpy(&round, seed, sizeof round);
    return round;
}

unsigned RoundOfEnvInfo(const unsigned char env[kEnvInfoSize]) {
    return static_cast<unsigned>(std::strtoul(reinterpret_cast<const char*>(env) + 1, nullptr, 10));
}

class StoreKillTest : public AgentTest {};

TEST_F(StoreKillTest, AKilledRegistrationOrSetPinLeavesAWholeState) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(200, 20000);
    unsigned char seed[kSeedSize], env[kEnvInfoSize];
    RoundRecords(1, seed, env);
    ASSERT_TRUE(StoreRegistration(seed, env));
    int sealedSeen = 0, registeredSeen = 0;
    unsigned start = 2;
    for (int kill = 0; kill < 300; ++kill) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned round = start;; ++round) {
                unsigned char s[kSeedSize], e[kEnvInfoSize];
                RoundRecords(round, s, e);
                if (SealSeed(kKey, kPin) == kPinStoreFailed || !StoreRegistration(s, e))
                    _exit(3);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed with " << WEXITSTATUS(status);

        // The store opens and is sound, as doctor finds it.
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((home_ + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);

        // EnvInfo is always there; a seed in SharedKey belongs to it (registration is whole);
        // a sealed record beside a seed holds an older one (SetPIN is whole).
        ASSERT_TRUE(ReadEnvInfo(env)) << "kill " << kill;
        const unsigned envRound = RoundOfEnvInfo(env);
        const bool hasSeed = ReadSeed(seed);
        if (hasSeed) {
            EXPECT_EQ(RoundOfSeed(seed), envRound) << "kill " << kill;
        }
        unsigned char vmData[kVmDataSize];
        const bool sealed = ReadVmData(vmData);
        EXPECT_TRUE(hasSeed || sealed) << "kill " << kill;
        if (sealed) {
            PinKey pinKey;
            DerivePinKey(kPin, kKey, pinKey);
            SeedRecord record;
            ASSERT_TRUE(OpenRecord(pinKey, vmData, record));
            const unsigned sealedRound = RoundOfSeed(record.bytes + kRecordSeedOffset);
            if (hasSeed) {
                EXPECT_LT(sealedRound, envRound) << "a seed left beside its own sealed record";
            } else {
                EXPECT_TRUE(RecordMatchesEnvInfo(record, env)) << "kill " << kill;
            }
        }
        sealedSeen += sealed && !hasSeed;
        registeredSeen += hasSeed;
        start = envRound + 1;
    }
    // Otherwise the kills never landed between the methods' writes.
    EXPECT_GT(sealedSeen, 0);
    EXPECT_GT(registeredSeen, 0);
}

} // namespace
} // namespace kestro::agent::test

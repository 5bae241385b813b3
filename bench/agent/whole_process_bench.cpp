// A whole `kestro passcode` process against `oathtool --totp` (Debian's oathtool): each run is
// fork, exec and exit, timed from the outside, with a sealed token in a store of its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/agent/pin_vault.h"
#include "kestro/agent/token_store.h"
#include "temp_dir.h"

namespace {

const unsigned char kSeed[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kEnvInfo[26] = {'K', 'E', 'S', 'T', 'R', 'O', ' ', ' ', ' ',
                                    ' ', ' ', ' ', '1', '0', '0', '6', '0', '0',
                                    '2', '0', '1', '3', '0', '4', '1', '6'};

// The benchmark's per-user store, removed when the program ends; path is empty when it could
// not be made.
struct Home {
    kestro::testing::TempDir dir{"kestro-proc-bench"};
    std::string path = dir.Path().string();
};

Home& SealedHome() {
    static Home home;
    static bool ready = [] {
        if (home.path.empty())
            std::abort();
        setenv("KESTRO_HOME", home.path.c_str(), 1);
        if (!kestro::agent::StoreRegistration(kSeed, kEnvInfo) ||
            kestro::agent::SealSeed("0123456789ABCDEFGHIJ", "135790") != kestro::agent::kPinOk)
            std::abort();
        std::ofstream(home.path + "/secrets") << "0123456789ABCDEFGHIJ\n135790\n";
        const std::string regsvr = std::string("'") + KESTRO_PROGRAM + "' regsvr '" +
                                   KESTRO_AGENT_LIBRARY + "' >/dev/null";
        if (std::system(regsvr.c_str()) != 0)
            std::abort();
        return true;
    }();
    (void)ready;
    return home;
}

// Runs the program once with the secrets file as its input; true when it exited with 0.
bool RunOnce(const char* program, char* const argv[], const std::string& input) {
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(input.c_str(), O_RDONLY);
        const int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(program, argv);
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Times whole runs of the program; a run that fails ends the benchmark with an error rather
// than timing how fast the program gives up.
void TimeRuns(benchmark::State& state, const char* program, char* const argv[]) {
    const std::string input = SealedHome().path + "/secrets";
    for (auto _ : state) {
        if (!RunOnce(program, argv, input)) {
            state.SkipWithError((std::string(program) + " did not exit with 0").c_str());
            break;
        }
    }
}

void BM_KestroPasscodeProcess(benchmark::State& state) {
    char name[] = "kestro", command[] = "passcode", flag[] = "--stdin";
    char* argv[] = {name, command, flag, nullptr};
    TimeRuns(state, KESTRO_PROGRAM, argv);
}
BENCHMARK(BM_KestroPasscodeProcess)->UseRealTime()->MinTime(2.0);

// The same program started for nothing but its help: what any kestro command pays before it
// opens the store or loads the agent.
void BM_KestroHelpProcess(benchmark::State& state) {
    char name[] = "kestro", flag[] = "--help";
    char* argv[] = {name, flag, nullptr};
    TimeRuns(state, KESTRO_PROGRAM, argv);
}
BENCHMARK(BM_KestroHelpProcess)->UseRealTime()->MinTime(2.0);

// A C program that only loads the agent by its path, as any host must before it can make a
// passcode: no C++ runtime of its own, no store, no call. What a whole kestro passcode cannot go
// below while the agent is a library loaded by path.
void BM_AgentLoadOnlyProcess(benchmark::State& state) {
    char name[] = "agent_load_only", library[] = KESTRO_AGENT_LIBRARY;
    char* argv[] = {name, library, nullptr};
    TimeRuns(state, AGENT_LOAD_ONLY_PROGRAM, argv);
}
BENCHMARK(BM_AgentLoadOnlyProcess)->UseRealTime()->MinTime(2.0);

void BM_OathtoolTotpProcess(benchmark::State& state) {
    if (access("/usr/bin/oathtool", X_OK) != 0) {
        state.SkipWithError("oathtool is not installed (apt-get install oathtool)");
        return;
    }
    char name[] = "oathtool", totp[] = "--totp", key[] = "0102030405060708090a0b0c0d0e0f1011121314";
    char* argv[] = {name, totp, key, nullptr};
    TimeRuns(state, "/usr/bin/oathtool", argv);
}
BENCHMARK(BM_OathtoolTotpProcess)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();

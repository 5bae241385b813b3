// A whole `kestro passcode` process against `oathtool --totp` (Debian's oathtool): each run is
// fork, exec and exit, timed from the outside, with a sealed token in a store of its own.
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "kestro/agent/pin_vault.h"
#include "kestro/agent/token_store.h"

namespace {

const unsigned char kSeed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kEnvInfo[26] = {'K', 'E', 'S', 'T', 'R', 'O', ' ', ' ', ' ', ' ', ' ', ' ', '1',
                                    '0', '0', '6', '0', '0', '2', '0', '1', '3', '0', '4', '1', '6'};

struct Home {
    std::string path = (std::filesystem::temp_directory_path() / "kestro-proc-bench-XXXXXX").string();
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

Home& SealedHome() {
    static Home home;
    static bool ready = [] {
        if (!mkdtemp(home.path.data()))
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

void RunOnce(const char* program, char* const argv[], const std::string& input) {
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
    waitpid(child, &status, 0);
}

void BM_KestroPasscodeProcess(benchmark::State& state) {
    Home& home = SealedHome();
    char name[] = "kestro", command[] = "passcode", flag[] = "--stdin";
    char* argv[] = {name, command, flag, nullptr};
    for (auto _ : state)
        RunOnce(KESTRO_PROGRAM, argv, home.path + "/secrets");
}
BENCHMARK(BM_KestroPasscodeProcess)->UseRealTime()->MinTime(2.0);

// The same program started for nothing but its help: what any kestro command pays before it
// opens the store or loads the agent.
void BM_KestroHelpProcess(benchmark::State& state) {
    Home& home = SealedHome();
    char name[] = "kestro", flag[] = "--help";
    char* argv[] = {name, flag, nullptr};
    for (auto _ : state)
        RunOnce(KESTRO_PROGRAM, argv, home.path + "/secrets");
}
BENCHMARK(BM_KestroHelpProcess)->UseRealTime()->MinTime(2.0);

void BM_OathtoolTotpProcess(benchmark::State& state) {
    Home& home = SealedHome();
    if (access("/usr/bin/oathtool", X_OK) != 0) {
        state.SkipWithError("oathtool is not installed (apt-get install oathtool)");
        return;
    }
    char name[] = "oathtool", totp[] = "--totp", key[] = "0102030405060708090a0b0c0d0e0f1011121314";
    char* argv[] = {name, totp, key, nullptr};
    for (auto _ : state)
        RunOnce("/usr/bin/oathtool", argv, home.path + "/secrets");
}
BENCHMARK(BM_OathtoolTotpProcess)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();

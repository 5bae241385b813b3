// One whole registration over loopback with a 2048-bit group, beside the cost of the modular
// exponentiations it is made of. The in-process server (OpenSSL) makes two of its own per
// registration (its public value and the shared secret), the client two (dhGen), so a
// registration costs about four BM_ModExp2048 plus the store write.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include "kestro/agent/registration.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

registration_test::Bytes Prime2048() {
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    registration_test::Bytes out(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, out.data());
    BN_free(p);
    return out;
}

// KESTRO_HOME in a temporary directory and the configuration beside this program, for the
// benchmark's life.
class BenchEnvironment {
  public:
    BenchEnvironment() {
        setenv("KESTRO_HOME", (home_.Path() / "home").c_str(), 1);
        ini_ = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
               "KestroConfiguration.ini";
    }
    // The store goes with home_, after the configuration file.
    ~BenchEnvironment() {
        std::error_code ignored;
        std::filesystem::remove(ini_, ignored);
    }
    void PointAt(std::uint16_t port) const {
        std::ofstream(ini_, std::ios::trunc) << "[OTPServer]\nIP=127.0.0.1\nPort=" << port << "\n";
    }

  private:
    kestro::testing::TempDir home_{"kestro-bench"};
    std::filesystem::path ini_;
};

void BM_Registration2048(benchmark::State& state) {
    BenchEnvironment env;
    registration_test::ServerScript script;
    script.prime = Prime2048();
    script.reply = registration_test::SuccessReply("0123456789ABCDEF00112233445566778899AABB",
                                                   "BENCH       1006002013041 ");
    for (auto _ : state) {
        registration_test::LoopbackServer server(script);
        env.PointAt(server.Port());
        const kestro::agent::RegistrationOutcome outcome =
            kestro::agent::RunRegistration("alice", "7Q2M9X4K1P");
        if (outcome.result != 0) {
            state.SkipWithError("registration failed");
            break;
        }
        server.Finish();
    }
}
BENCHMARK(BM_Registration2048)->Unit(benchmark::kMillisecond);

void BM_ModExp2048(benchmark::State& state) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    BIGNUM* g = BN_new();
    BIGNUM* x = BN_new();
    BIGNUM* r = BN_new();
    BN_set_word(g, 2);
    BN_rand_range(x, p);         // a 256-byte exponent below P
    BN_mod_exp(g, g, x, p, ctx); // a full-size base, as the shared secret's is
    for (auto _ : state) {
        BN_mod_exp(r, g, x, p, ctx);
        benchmark::DoNotOptimize(r);
    }
    BN_free(r);
    BN_clear_free(x);
    BN_free(g);
    BN_free(p);
    BN_CTX_free(ctx);
}
BENCHMARK(BM_ModExp2048)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// FetchPasscode per call through the IOTPLib function table, beside the crypto work alone that
// it does (gen_aes_key, mr_sha1_csum, aes_dec, gen_otp), so the store's share of the cost shows.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/otplib.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"
#include "kestro/kestro_crypt.h"
#include "temp_dir.h"

namespace {

using namespace kestro::agent;

const unsigned char kSeed[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const unsigned char kEnvInfo[26] = {'K', 'E', 'S', 'T', 'R', 'O', ' ', ' ', ' ',
                                    ' ', ' ', ' ', '1', '0', '0', '6', '0', '0',
                                    '2', '0', '1', '3', '0', '4', '1', '6'};

BSTR MakeBstr(const char16_t* text) {
    std::u16string s(text);
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()),
                             static_cast<UINT>(s.size()));
}

// The benchmark's per-user store, removed when the program ends rather than left in /tmp; path
// is empty when it could not be made.
struct BenchHome {
    kestro::testing::TempDir dir{"kestro-agent-bench"};
    std::string path = dir.Path().string();
};

IOTPLib* SealedToken() {
    static BenchHome home;
    static IOTPLib* lib = [] {
        if (home.path.empty())
            std::abort();
        setenv("KESTRO_HOME", home.path.c_str(), 1);
        if (!StoreRegistration(kSeed, kEnvInfo))
            std::abort();
        void* p = nullptr;
        if (CreateOTPLib(nullptr, kIidIOTPLib, &p) != S_OK)
            std::abort();
        auto* token = static_cast<IOTPLib*>(p);
        BSTR key = MakeBstr(u"0123456789ABCDEFGHIJ");
        BSTR pin = MakeBstr(u"135790");
        int rc = -1;
        token->SetPIN(key, pin, &rc);
        SysFreeString(key);
        SysFreeString(pin);
        if (rc != 0)
            std::abort();
        // Warm means a host that has run for a while: the agent remembers the data-protection
        // keys only once the key file has been left alone for two seconds, so a key file made a
        // moment ago would be read on every call.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        return token;
    }();
    return lib;
}

void BM_FetchPasscode(benchmark::State& state) {
    IOTPLib* token = SealedToken();
    BSTR key = MakeBstr(u"0123456789ABCDEFGHIJ");
    BSTR pin = MakeBstr(u"135790");
    for (auto _ : state) {
        BSTR code = nullptr;
        token->FetchPasscode(key, pin, &code);
        benchmark::DoNotOptimize(code);
        SysFreeString(code);
    }
    SysFreeString(key);
    SysFreeString(pin);
}
BENCHMARK(BM_FetchPasscode);

void BM_FetchPasscodeCryptoOnly(benchmark::State& state) {
    SealedToken();
    unsigned char vmData[kVmDataSize];
    if (!ReadVmData(vmData))
        std::abort();
    unsigned char input[kKeyInputSize];
    BuildKeyInput("135790", "0123456789ABCDEFGHIJ", input);
    for (auto _ : state) {
        PinKey pinKey;
        gen_aes_key(input, sizeof input, pinKey.key, pinKey.iv);
        unsigned char digest[20];
        mr_sha1_csum(kEnvInfo, sizeof kEnvInfo, digest);
        unsigned char record[kVmDataSize];
        int32_t n = aes_dec(pinKey.key, pinKey.iv, vmData, sizeof vmData, record);
        char code[16];
        gen_otp(code, 6, 13981210u, record + kRecordSeedOffset);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(code);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_FetchPasscodeCryptoOnly);

} // namespace

BENCHMARK_MAIN();
